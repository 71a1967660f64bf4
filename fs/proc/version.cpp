// /proc/version: the build banner filled from the system's identity.
#include <karvo/init.h>
#include <karvo/proc_fs.h>
#include <karvo/seq_file.h>
#include <karvo/string.h>
#include <karvo/utsname.h>

extern "C" {

extern const char karvo_banner[];

// The banner reads "<name> version <release> (<user>@<host>) (<compiler>)
// <version>\n"; the part between the release and the version is fixed when
// the kernel is built and is taken from it as it stands.
static void version_build_part(const char **from, size_t *len)
{
    const struct new_utsname *u = init_utsname();
    const char *p = strstr(karvo_banner, u->release);
    const char *end = strstr(karvo_banner, u->version);
    if (!p || !end || end < p) {
        *from = " ";
        *len = 1;
        return;
    }
    p += strlen(u->release);
    *from = p;
    *len = (size_t)(end - p);
}

static int version_proc_show(struct seq_file *m, void *)
{
    const struct new_utsname *u = init_utsname();
    const char *mid;
    size_t len;
    version_build_part(&mid, &len);
    seq_printf(m, "%s version %s%.*s%s\n", u->sysname, u->release, (int)len, mid, u->version);
    return 0;
}

static int version_proc_open(struct inode *inode, struct file *file)
{
    return single_open(file, version_proc_show, nullptr);
}

const struct file_operations version_proc_fops = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = version_proc_open,
    .release = single_release,
};

static int __init proc_version_init(void)
{
    proc_create("version", 0, nullptr, &version_proc_fops);
    return 0;
}
fs_initcall(proc_version_init);

} // extern "C"
