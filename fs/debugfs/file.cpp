// Debugfs files: the proxies that keep a removed entry's data out of reach,
// the no-op operations and the files that show and set one variable.
#include <karvo/bug.h>
#include <karvo/dcache.h>
#include <karvo/debugfs.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/kstrtox.h>
#include <karvo/sprintf.h>
#include <karvo/slab.h>
#include <karvo/srcu.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include "../proc/internal.h"
#include "internal.h"

extern "C" {

int simple_open(struct inode *inode, struct file *file);
ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos, const void *from, size_t available);

// Reports end of file on the first call, so a file created with null operations reads as empty.
static ssize_t default_read_file(struct file *, char __user *, size_t, loff_t *) { return 0; }

// Claims all count bytes as written and drops them, so a writer's loop ends instead of retrying or
// failing.
static ssize_t default_write_file(struct file *, const char __user *, size_t count, loff_t *)
{
    return (ssize_t)count;
}

// Leaves f_pos as it is and returns it, whatever offset and origin are asked for.
static loff_t noop_llseek_file(struct file *file, loff_t, int) { return file->f_pos; }

// __debugfs_create_file stores this table as the real operations when the creator passes null, so
// the proxies still have a table to forward to.
const struct file_operations debugfs_noop_file_operations = {
    .llseek = noop_llseek_file,
    .read = default_read_file,
    .write = default_write_file,
    .open = simple_open,
};

// Removal unhashes the entry before it waits for the sections to end.
int debugfs_use_file_start(const struct dentry *dentry, int *srcu_idx)
{
    *srcu_idx = srcu_read_lock(&debugfs_srcu);
    // The read lock has to come before the unhashed test. Removal unhashes first and then waits in
    // synchronize_srcu, so any section that saw the entry hashed is one that removal waits for.
    // barrier stops the compiler from moving the test above the lock.
    barrier();
    // A root dentry is never reported gone. The section stays open even when -EIO comes back, so
    // the callers here call debugfs_use_file_finish with the index either way.
    if (d_unhashed(dentry) && !IS_ROOT(dentry))
        return -EIO;
    return 0;
}

// Ends the section opened with this index. synchronize_srcu in debugfs_remove and
// debugfs_remove_recursive returns once the sections begun before it have ended.
void debugfs_use_file_finish(int srcu_idx) { srcu_read_unlock(&debugfs_srcu, srcu_idx); }

// __debugfs_create_file keeps the creator's table in the dentry's d_fsdata, while the inode's
// i_fop holds the proxy table.
static const struct file_operations *debugfs_real_fops(const struct file *filp)
{
    return (const struct file_operations *)filp->f_path.dentry->d_fsdata;
}

// Serves debugfs_create_file_unsafe, and only the open is guarded. Afterwards f_op is the
// creator's table, so later calls go straight to it. Those operations must open their own
// sections, as the value, bool and blob operations do.
static int open_proxy_open(struct inode *inode, struct file *filp)
{
    const struct dentry *dentry = filp->f_path.dentry;
    int srcu_idx;
    int r = debugfs_use_file_start(dentry, &srcu_idx);
    if (r) {
        // A gone entry is reported to the opener as -ENOENT rather than -EIO.
        r = -ENOENT;
        goto out;
    }
    {
        const struct file_operations *real_fops = debugfs_real_fops(filp);
        // f_op is switched before the creator's open runs. A creator without open leaves r at 0,
        // so the open succeeds with the creator's table in place.
        filp->f_op = real_fops;
        if (real_fops->open)
            r = real_fops->open(inode, filp);
    }
out:
    // The section spans the creator's open, so removal waits for it to return.
    debugfs_use_file_finish(srcu_idx);
    return r;
}

// Only open is set. open_proxy_open replaces f_op, so the file's later calls never come back
// through this table.
const struct file_operations debugfs_open_proxy_file_operations = {
    .open = open_proxy_open,
};

// The per-file table of a fully proxied file: each call runs inside a
// section and fails with -EIO once the entry is gone.
struct full_proxy {
    // Installed as filp->f_op. proxy_real goes from this member's address back to the enclosing
    // full_proxy, so it must stay a member here.
    struct file_operations fops;
    // The creator's table, taken from d_fsdata when the file is opened.
    const struct file_operations *real;
};

// Valid only while f_op points into a full_proxy: from the moment full_proxy_open installs it
// until full_proxy_release puts back the inode's table.
static const struct file_operations *proxy_real(struct file *filp)
{
    return container_of(filp->f_op, struct full_proxy, fops)->real;
}

// Each forwarder makes the real call inside a section, so removal waits for it, and returns the
// -EIO of debugfs_use_file_start once the entry is gone. The real entry is non-null because
// full_proxy_open sets a forwarder only where the creator's table has that operation.
static loff_t full_proxy_llseek(struct file *filp, loff_t offset, int whence)
{
    int idx;
    loff_t r = debugfs_use_file_start(filp->f_path.dentry, &idx);
    if (!r)
        r = proxy_real(filp)->llseek(filp, offset, whence);
    debugfs_use_file_finish(idx);
    return r;
}

static ssize_t full_proxy_read(struct file *filp, char __user *buf, size_t size, loff_t *ppos)
{
    int idx;
    ssize_t r = debugfs_use_file_start(filp->f_path.dentry, &idx);
    if (!r)
        r = proxy_real(filp)->read(filp, buf, size, ppos);
    debugfs_use_file_finish(idx);
    return r;
}

static ssize_t full_proxy_write(struct file *filp, const char __user *buf, size_t size, loff_t *ppos)
{
    int idx;
    ssize_t r = debugfs_use_file_start(filp->f_path.dentry, &idx);
    if (!r)
        r = proxy_real(filp)->write(filp, buf, size, ppos);
    debugfs_use_file_finish(idx);
    return r;
}

// poll returns an event mask, not an error code, so a gone entry is reported as POLLHUP.
static unsigned int full_proxy_poll(struct file *filp, struct poll_table_struct *wait)
{
    int idx;
    unsigned int r = 0;
    if (debugfs_use_file_start(filp->f_path.dentry, &idx))
        r = POLLHUP;
    else
        r = proxy_real(filp)->poll(filp, wait);
    debugfs_use_file_finish(idx);
    return r;
}

// Same pattern as the read and write forwarders: -EIO once the entry is gone, otherwise the
// creator's result.
static long full_proxy_unlocked_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    int idx;
    long r = debugfs_use_file_start(filp->f_path.dentry, &idx);
    if (!r)
        r = proxy_real(filp)->unlocked_ioctl(filp, cmd, arg);
    debugfs_use_file_finish(idx);
    return r;
}

// The release runs whether or not the entry is gone: the creator's data
// must stay valid until every file of it is closed.
static int full_proxy_release(struct inode *inode, struct file *filp)
{
    // The proxy's address is saved before f_op is overwritten below, since kfree needs the
    // enclosing full_proxy.
    const struct file_operations *proxy = filp->f_op;
    const struct file_operations *real = proxy_real(filp);
    int r = 0;
    if (real->release)
        r = real->release(inode, filp);
    // Puts back the inode's table so the file no longer points at the proxy that is freed next.
    filp->f_op = inode->i_fop;
    // Frees the per-open table that full_proxy_open allocated.
    kfree((void *)container_of(proxy, struct full_proxy, fops));
    return r;
}

// Serves debugfs_create_file. Each open allocates its own full_proxy and fills in a forwarder only
// for the operations the creator's table has. An operation the creator lacks therefore stays null
// in the proxy as well.
static int full_proxy_open(struct inode *inode, struct file *filp)
{
    const struct dentry *dentry = filp->f_path.dentry;
    int srcu_idx;
    int r = debugfs_use_file_start(dentry, &srcu_idx);
    if (r) {
        r = -ENOENT;
        goto out;
    }
    {
        const struct file_operations *real_fops = debugfs_real_fops(filp);
        // kzalloc leaves every operation not set below as null.
        struct full_proxy *proxy = (struct full_proxy *)kzalloc(sizeof(*proxy), GFP_KERNEL);
        if (!proxy) {
            r = -ENOMEM;
            goto out;
        }
        proxy->real = real_fops;
        // release is set unconditionally, so the proxy is freed at close even when the creator has
        // no release.
        proxy->fops.release = full_proxy_release;
        if (real_fops->llseek)
            proxy->fops.llseek = full_proxy_llseek;
        if (real_fops->read)
            proxy->fops.read = full_proxy_read;
        if (real_fops->write)
            proxy->fops.write = full_proxy_write;
        if (real_fops->poll)
            proxy->fops.poll = full_proxy_poll;
        if (real_fops->unlocked_ioctl)
            proxy->fops.unlocked_ioctl = full_proxy_unlocked_ioctl;
        // The proxy is installed before the creator's open, so that open runs with the proxy as
        // f_op, and the check below can tell whether the open replaced it.
        filp->f_op = &proxy->fops;
        if (real_fops->open) {
            r = real_fops->open(inode, filp);
            // If the creator's open fails, the inode's table is restored, the proxy is freed and
            // the error is returned.
            if (r) {
                filp->f_op = inode->i_fop;
                kfree(proxy);
            } else if (filp->f_op != &proxy->fops) {
                // The creator installed operations of its own: they run
                // unguarded from here on.
                WARN(1, "debugfs file owner replaced proxy fops: %s\n",
                     (const char *)dentry->d_name.name);
                // The file no longer refers to the proxy, so it is freed here, and the creator's
                // open result of 0 is returned.
                kfree(proxy);
            }
        }
    }
out:
    // Every path reaches this line, including the -ENOENT and -ENOMEM ones, because the section
    // was opened at the top.
    debugfs_use_file_finish(srcu_idx);
    return r;
}

// The inode-level table for fully proxied files; its open builds the per-file table.
const struct file_operations debugfs_full_proxy_file_operations = {
    .open = full_proxy_open,
};

} // extern "C"

namespace {

// The value files: one number behind the inode's private pointer, read and
// written as text inside a section.
enum value_kind { VK_U8, VK_U16, VK_U32, VK_U64, VK_ULONG, VK_X8, VK_X16, VK_X32, VK_X64, VK_SIZE, VK_ATOMIC };

// Reads the variable at p with the kind's width and widens it to u64. Each hex kind shares the
// width of its decimal kind and differs only in value_format. For VK_ATOMIC the value is
// sign-extended through s64, so -5 becomes 0xfffffffffffffffb, which value_format prints back as
// -5.
static u64 value_get(enum value_kind k, void *p)
{
    switch (k) {
    case VK_U8:
    case VK_X8:
        return *(u8 *)p;
    case VK_U16:
    case VK_X16:
        return *(u16 *)p;
    case VK_U32:
    case VK_X32:
        return *(u32 *)p;
    case VK_U64:
    case VK_X64:
        return *(u64 *)p;
    case VK_ULONG:
        return *(unsigned long *)p;
    case VK_SIZE:
        return *(size_t *)p;
    case VK_ATOMIC:
        return (u64)(s64)atomic_read((atomic_t *)p);
    }
    // Reached only for a value outside the enum, which reads as 0.
    return 0;
}

// Stores v truncated to the kind's width. Writing 0x1ff (511) to a u8 stores 0xff, which reads
// back as 255.
static void value_set(enum value_kind k, void *p, u64 v)
{
    switch (k) {
    case VK_U8:
    case VK_X8:
        *(u8 *)p = (u8)v;
        break;
    case VK_U16:
    case VK_X16:
        *(u16 *)p = (u16)v;
        break;
    case VK_U32:
    case VK_X32:
        *(u32 *)p = (u32)v;
        break;
    case VK_U64:
    case VK_X64:
        *(u64 *)p = v;
        break;
    case VK_ULONG:
        *(unsigned long *)p = (unsigned long)v;
        break;
    case VK_SIZE:
        *(size_t *)p = (size_t)v;
        break;
    case VK_ATOMIC:
        // The int cast keeps the low 32 bits, so a value parsed by kstrtoll, such as -12, is
        // stored unchanged.
        atomic_set((atomic_t *)p, (int)v);
        break;
    }
}

// Hex kinds print with a 0x prefix, zero-padded to two digits per byte: VK_X16 with 10 gives
// 0x000a. The longest output is a u64 maximum in decimal: 20 digits plus a newline, which fits the
// 32-byte buffer of value_read.
static int value_format(enum value_kind k, u64 v, char *buf, size_t size)
{
    switch (k) {
    case VK_X8:
        return snprintf(buf, size, "0x%02llx\n", v);
    case VK_X16:
        return snprintf(buf, size, "0x%04llx\n", v);
    case VK_X32:
        return snprintf(buf, size, "0x%08llx\n", v);
    case VK_X64:
        return snprintf(buf, size, "0x%016llx\n", v);
    case VK_ATOMIC:
        return snprintf(buf, size, "%lld\n", (long long)(s64)v);
    default:
        return snprintf(buf, size, "%llu\n", v);
    }
}

// Each kind has its own operations table.
template <enum value_kind K> static ssize_t value_read(struct file *file, char __user *buf, size_t len, loff_t *ppos)
{
    int idx;
    ssize_t r = debugfs_use_file_start(file->f_path.dentry, &idx);
    if (!r) {
        char text[32];
        // The variable is reached through i_private only inside the section, after
        // debugfs_use_file_start has found the entry present.
        int n = value_format(K, value_get(K, file_inode(file)->i_private), text, sizeof(text));
        // n is the formatted length, at most 21. simple_read_from_buffer copies from *ppos on, so
        // a read at or past the end returns 0.
        r = simple_read_from_buffer(buf, len, ppos, text, (size_t)n);
    }
    debugfs_use_file_finish(idx);
    return r;
}

template <enum value_kind K>
static ssize_t value_write(struct file *file, const char __user *buf, size_t len, loff_t *ppos)
{
    char text[32];
    // Only writes at offset 0 are accepted. This function never advances *ppos, so a nonzero
    // offset can only come from a seek.
    if (*ppos)
        return -EINVAL;
    // Input past 31 bytes is ignored, yet the full len is still reported as written.
    size_t n = len < sizeof(text) - 1 ? len : sizeof(text) - 1;
    if (copy_from_user(text, buf, n))
        return -EFAULT;
    text[n] = '\0';
    unsigned long long v;
    // Base 0 reads a 0x prefix as hex, so 0x1ff parses as 511. Only VK_ATOMIC parses signed. It
    // stores into the same 64-bit variable, and value_set's cast takes the low bits back out.
    int err = K == VK_ATOMIC ? kstrtoll(text, 0, (long long *)&v) : kstrtoull(text, 0, &v);
    // A parse error, such as for zz, returns before the section opens and leaves the variable
    // unchanged.
    if (err)
        return err;
    int idx;
    ssize_t r = debugfs_use_file_start(file->f_path.dentry, &idx);
    if (!r) {
        value_set(K, file_inode(file)->i_private, v);
        // Success reports len, not the clipped count.
        r = (ssize_t)len;
    }
    debugfs_use_file_finish(idx);
    return r;
}

// Defines three tables per kind: read-write, read-only with a null write, and write-only with a
// null read. VALUE_CREATE finds them by the _ro and _wo suffixes. A caller that checks for a null
// operation, as the test's dbg_write does, sees a read-only file reject writes with -EINVAL.
#define VALUE_FOPS(kind, name)                                                                    \
    static const struct file_operations name = {                                                  \
        .llseek = proc_plain_llseek, .read = value_read<kind>, .write = value_write<kind>,        \
        .open = simple_open,                                                                      \
    };                                                                                            \
    static const struct file_operations name##_ro = {                                             \
        .llseek = proc_plain_llseek, .read = value_read<kind>, .open = simple_open,               \
    };                                                                                            \
    static const struct file_operations name##_wo = {                                             \
        .llseek = proc_plain_llseek, .write = value_write<kind>, .open = simple_open,             \
    };

// One table triple for each kind in value_kind.
VALUE_FOPS(VK_U8, fops_u8)
VALUE_FOPS(VK_U16, fops_u16)
VALUE_FOPS(VK_U32, fops_u32)
VALUE_FOPS(VK_U64, fops_u64)
VALUE_FOPS(VK_ULONG, fops_ulong)
VALUE_FOPS(VK_X8, fops_x8)
VALUE_FOPS(VK_X16, fops_x16)
VALUE_FOPS(VK_X32, fops_x32)
VALUE_FOPS(VK_X64, fops_x64)
VALUE_FOPS(VK_SIZE, fops_size_t)
VALUE_FOPS(VK_ATOMIC, fops_atomic_t)

} // namespace

extern "C" {

// The value files guard themselves, so they take the open proxy; a mode
// without write bits gets the read-only table and one without read bits
// the write-only table.
static struct dentry *create_mode_unsafe(const char *name, umode_t mode, struct dentry *parent, void *value,
                                         const struct file_operations *fops,
                                         const struct file_operations *fops_ro,
                                         const struct file_operations *fops_wo)
{
    // Write bits are tested first. Modes 0444 and 0000 both get the read-only table, 0200 gets the
    // write-only one and 0644 the full one.
    if (!(mode & S_IWUGO))
        return debugfs_create_file_unsafe(name, mode, parent, value, fops_ro);
    if (!(mode & S_IRUGO))
        return debugfs_create_file_unsafe(name, mode, parent, value, fops_wo);
    return debugfs_create_file_unsafe(name, mode, parent, value, fops);
}

// The pointer type of each creator fixes the width that value_get and value_set use for its kind.
#define VALUE_CREATE(fname, type, fops)                                                           \
    struct dentry *fname(const char *name, umode_t mode, struct dentry *parent, type *value)      \
    {                                                                                             \
        return create_mode_unsafe(name, mode, parent, value, &fops, &fops##_ro, &fops##_wo);      \
    }

VALUE_CREATE(debugfs_create_u8, u8, fops_u8)
VALUE_CREATE(debugfs_create_u16, u16, fops_u16)
VALUE_CREATE(debugfs_create_u32, u32, fops_u32)
VALUE_CREATE(debugfs_create_u64, u64, fops_u64)
VALUE_CREATE(debugfs_create_ulong, unsigned long, fops_ulong)
VALUE_CREATE(debugfs_create_x8, u8, fops_x8)
VALUE_CREATE(debugfs_create_x16, u16, fops_x16)
VALUE_CREATE(debugfs_create_x32, u32, fops_x32)
VALUE_CREATE(debugfs_create_x64, u64, fops_x64)
VALUE_CREATE(debugfs_create_size_t, size_t, fops_size_t)
VALUE_CREATE(debugfs_create_atomic_t, atomic_t, fops_atomic_t)

ssize_t debugfs_read_file_bool(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    char buf[3];
    int idx;
    int r = debugfs_use_file_start(file->f_path.dentry, &idx);
    bool val = false;
    // The variable is copied inside the section and formatted after the section ends. An -EIO from
    // the start is returned without touching the variable.
    if (!r)
        val = *(bool *)file_inode(file)->i_private;
    debugfs_use_file_finish(idx);
    if (r)
        return r;
    buf[0] = val ? 'Y' : 'N';
    buf[1] = '\n';
    buf[2] = 0x00;
    // Only two bytes are offered, so the terminating NUL is never copied out.
    return simple_read_from_buffer(user_buf, count, ppos, buf, 2);
}

ssize_t debugfs_write_file_bool(struct file *file, const char __user *user_buf, size_t count, loff_t *ppos)
{
    char text[8];
    // At most 7 bytes are parsed, but the whole count is reported on success.
    size_t n = count < sizeof(text) - 1 ? count : sizeof(text) - 1;
    if (copy_from_user(text, user_buf, n))
        return -EFAULT;
    text[n] = '\0';
    bool bv;
    // kstrtobool decides the value. The test shows n giving false and maybe giving -EINVAL; an
    // error returns before the variable is touched.
    int err = kstrtobool(text, &bv);
    if (err)
        return err;
    int idx;
    int r = debugfs_use_file_start(file->f_path.dentry, &idx);
    if (!r)
        *(bool *)file_inode(file)->i_private = bv;
    debugfs_use_file_finish(idx);
    return r ? r : (ssize_t)count;
}

// The three bool tables follow the same read-write, read-only and write-only split as VALUE_FOPS.
static const struct file_operations fops_bool = {
    .llseek = proc_plain_llseek,
    .read = debugfs_read_file_bool,
    .write = debugfs_write_file_bool,
    .open = simple_open,
};
static const struct file_operations fops_bool_ro = {
    .llseek = proc_plain_llseek,
    .read = debugfs_read_file_bool,
    .open = simple_open,
};
static const struct file_operations fops_bool_wo = {
    .llseek = proc_plain_llseek,
    .write = debugfs_write_file_bool,
    .open = simple_open,
};

struct dentry *debugfs_create_bool(const char *name, umode_t mode, struct dentry *parent, bool *value)
{
    return create_mode_unsafe(name, mode, parent, value, &fops_bool, &fops_bool_ro, &fops_bool_wo);
}

static ssize_t read_file_blob(struct file *file, char __user *user_buf, size_t count, loff_t *ppos)
{
    // The wrapper pointer is taken before the section but dereferenced only inside it.
    struct debugfs_blob_wrapper *blob = (struct debugfs_blob_wrapper *)file_inode(file)->i_private;
    int idx;
    ssize_t r = debugfs_use_file_start(file->f_path.dentry, &idx);
    if (!r)
        r = simple_read_from_buffer(user_buf, count, ppos, blob->data, blob->size);
    debugfs_use_file_finish(idx);
    return r;
}

static const struct file_operations fops_blob = {
    .llseek = proc_plain_llseek,
    .read = read_file_blob,
    .open = simple_open,
};

struct dentry *debugfs_create_blob(const char *name, umode_t mode, struct dentry *parent,
                                   struct debugfs_blob_wrapper *blob)
{
    // The mode only goes to the inode. The table is the read-only fops_blob whatever the mode,
    // behind the open proxy.
    return debugfs_create_file_unsafe(name, mode, parent, blob, &fops_blob);
}

} // extern "C"
