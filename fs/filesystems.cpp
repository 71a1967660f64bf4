// The registry of filesystem types: a list in registration order, found by
// name by the mount call and listed in "filesystems".
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/missing.h>
#include <karvo/namei.h>
#include <karvo/proc_fs.h>
#include <karvo/rcupdate.h>
#include <karvo/seq_file.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/sprintf.h>
#include <karvo/uaccess.h>
#include <asm/uaccess.h>
#include "internal.h"

extern "C" {
int __request_module(bool wait, const char *fmt, ...) __weak;

// Head of a singly linked list in registration order; positions in it are the indexes the sysfs
// call reports.
static struct file_system_type *file_systems;
// Readers walk the list under the read side, and register or unregister under the write side.
static DEFINE_RWLOCK(file_systems_lock);

// Built-in types only so far: their module pins are no-ops.
static bool try_get_type(struct file_system_type *) { return true; }
void get_filesystem(struct file_system_type *) {}
void put_filesystem(struct file_system_type *) {}

// Returns the link that holds the match, or the final null link, so register_filesystem can append
// by storing through it. A match needs the whole name: "ext4.x" with len 4 matches "ext4" but not
// "ext40".
static struct file_system_type **find_filesystem(const char *name, unsigned len)
{
    struct file_system_type **p;
    for (p = &file_systems; *p; p = &(*p)->next)
        if (strncmp((*p)->name, name, len) == 0 && !(*p)->name[len])
            break;
    return p;
}

int register_filesystem(struct file_system_type *fs)
{
    // A dot would clash with get_fs_type, which reads the part after a dot as a subtype.
    BUG_ON(strchr(fs->name, '.'));
    // A non-null next is taken to mean the type is already linked into the list.
    if (fs->next)
        return -EBUSY;
    int res = 0;
    write_lock(&file_systems_lock);
    struct file_system_type **p = find_filesystem(fs->name, strlen(fs->name));
    // A second type with the same name is refused with -EBUSY.
    if (*p)
        res = -EBUSY;
    else
        *p = fs;
    write_unlock(&file_systems_lock);
    return res;
}

int unregister_filesystem(struct file_system_type *fs)
{
    write_lock(&file_systems_lock);
    for (struct file_system_type **tmp = &file_systems; *tmp; tmp = &(*tmp)->next) {
        if (fs == *tmp) {
            *tmp = fs->next;
            fs->next = nullptr;
            write_unlock(&file_systems_lock);
            // Waits until readers that might still hold the unlinked type have finished.
            if (synchronize_sched)
                synchronize_sched();
            return 0;
        }
    }
    write_unlock(&file_systems_lock);
    return -EINVAL;
}

static struct file_system_type *__get_fs_type(const char *name, unsigned len)
{
    read_lock(&file_systems_lock);
    struct file_system_type *fs = *find_filesystem(name, len);
    if (fs && !try_get_type(fs))
        fs = nullptr;
    read_unlock(&file_systems_lock);
    return fs;
}

struct file_system_type *get_fs_type(const char *name)
{
    const char *dot = strchr(name, '.');
    // For "fuse.sshfs", len is 4, so only "fuse" is looked up.
    unsigned len = dot ? (unsigned)(dot - name) : strlen(name);
    struct file_system_type *fs = __get_fs_type(name, len);
    // On a miss, asks for the module "fs-<name>" and retries once if that request returns 0.
    if (!fs && __request_module && __request_module(true, "fs-%.*s", len, name) == 0)
        fs = __get_fs_type(name, len);
    // A subtyped name needs a type that declares FS_HAS_SUBTYPE; otherwise the lookup yields
    // nullptr.
    if (dot && fs && !(fs->fs_flags & FS_HAS_SUBTYPE)) {
        put_filesystem(fs);
        fs = nullptr;
    }
    return fs;
}

int get_filesystem_list(char *buf)
{
    int len = 0;
    read_lock(&file_systems_lock);
    // Stops once fewer than 80 bytes of a page remain, leaving room for one more line such as
    // "nodev\tname\n".
    for (struct file_system_type *tmp = file_systems; tmp && len < (int)PAGE_SIZE - 80; tmp = tmp->next)
        len += sprintf(buf + len, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
    read_unlock(&file_systems_lock);
    return len;
}

static int fs_index(const char __user *__name)
{
    char name[256];
    long n = strncpy_from_user(name, __name, sizeof(name));
    if (n < 0)
        return (int)n;
    // A copy that fills all 256 bytes has no terminator within the buffer, so the name is refused
    // as too long.
    if (n == sizeof(name))
        return -ENAMETOOLONG;
    int err = -EINVAL;
    read_lock(&file_systems_lock);
    int index = 0;
    for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next, index++) {
        if (strcmp(tmp->name, name) == 0) {
            // The result is the 0-based position in registration order.
            err = index;
            break;
        }
    }
    read_unlock(&file_systems_lock);
    return err;
}

static int fs_name(unsigned int index, char __user *buf)
{
    struct file_system_type *tmp;
    read_lock(&file_systems_lock);
    // index counts down one per entry and selects the entry where it reaches 0; an index past the
    // end leaves tmp null and the call returns -EINVAL.
    for (tmp = file_systems; tmp; tmp = tmp->next, index--)
        if (index == 0 && try_get_type(tmp))
            break;
    read_unlock(&file_systems_lock);
    if (!tmp)
        return -EINVAL;
    // Copies the name with its terminator.
    int res = copy_to_user(buf, tmp->name, strlen(tmp->name) + 1) ? -EFAULT : 0;
    put_filesystem(tmp);
    return res;
}

static int fs_maxindex(void)
{
    int index = 0;
    read_lock(&file_systems_lock);
    for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
        index++;
    read_unlock(&file_systems_lock);
    return index;
}

long SyS_sysfs(int option, unsigned long arg1, unsigned long arg2)
{
    // 1 maps a name to an index, 2 an index to a name, and 3 returns the number of registered
    // types.
    switch (option) {
    case 1:
        return fs_index((const char __user *)arg1);
    case 2:
        return fs_name(arg1, (char __user *)arg2);
    case 3:
        return fs_maxindex();
    default:
        return -EINVAL;
    }
}

static int filesystems_proc_show(struct seq_file *m, void *v)
{
    read_lock(&file_systems_lock);
    for (struct file_system_type *tmp = file_systems; tmp; tmp = tmp->next)
        seq_printf(m, "%s\t%s\n", (tmp->fs_flags & FS_REQUIRES_DEV) ? "" : "nodev", tmp->name);
    read_unlock(&file_systems_lock);
    return 0;
}


static int filesystems_proc_open(struct inode *inode, struct file *file)
{
    // The whole listing is produced in one show call per read session.
    return single_open(file, filesystems_proc_show, nullptr);
}

static const struct file_operations filesystems_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = filesystems_proc_open,
    .release = single_release,
};

static int __init proc_filesystems_init(void)
{
    // Without proc support, "filesystems" is simply not created and init still succeeds.
    if (!proc_create_data) {
        call_missing("proc_create_data");
        return 0;
    }
    proc_create_data("filesystems", 0, nullptr, &filesystems_proc_fops, nullptr);
    return 0;
}
device_initcall(proc_filesystems_init);
}
