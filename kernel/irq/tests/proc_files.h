#pragma once
// What the interrupt suites read and write in proc: files below the
// internal mount of the initial PID namespace, opened as a kernel thread
// opens them, their buffers under the kernel address limit.
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fcntl.h>
#include <karvo/fs.h>
#include <karvo/ktest.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/pid.h>
#include <karvo/string.h>
#include <asm/uaccess.h>

extern "C" {
struct file *get_empty_filp(void);
int vfs_open(const struct path *path, struct file *file, const struct cred *cred);
void fput(struct file *file);
void put_filp(struct file *file);
void flush_delayed_fput(void);
}

namespace irq_proc {

inline struct vfsmount *mnt() { return init_pid_ns.proc_internal_mount; }

inline bool present(struct ktest *t)
{
    if (!IS_ERR_OR_NULL(mnt()))
        return true;
    ktest_skip(t, "proc has no internal mount in this image");
    return false;
}

inline struct file *open(const char *name, unsigned int flags)
{
    struct path p;
    int err = vfs_path_lookup(mnt()->mnt_root, mnt(), name, WALK_FOLLOW, &p);
    if (err)
        return (struct file *)ERR_PTR(err);
    struct file *f = get_empty_filp();
    if (IS_ERR(f)) {
        path_put(&p);
        return f;
    }
    f->f_flags = flags;
    f->f_mode = (flags & O_ACCMODE) == O_RDONLY ? FMODE_READ : FMODE_WRITE;
    err = vfs_open(&p, f, f->f_cred);
    path_put(&p);
    if (err) {
        put_filp(f);
        return (struct file *)ERR_PTR(err);
    }
    return f;
}

inline void close(struct file *f)
{
    fput(f);
    flush_delayed_fput();
}

// The whole file from position 0, NUL-terminated, in small reads so that a
// table is assembled across several calls; the length or an error.
inline ssize_t read_all(const char *name, char *buf, size_t size)
{
    struct file *f = open(name, O_RDONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    loff_t pos = 0;
    size_t got = 0;
    ssize_t n = 0;
    while (got + 1 < size) {
        size_t want = size - 1 - got < 100 ? size - 1 - got : 100;
        n = f->f_op->read(f, buf + got, want, &pos);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    set_fs(old);
    buf[got] = '\0';
    close(f);
    return n < 0 ? n : (ssize_t)got;
}

inline ssize_t write_text(const char *name, const char *text)
{
    struct file *f = open(name, O_WRONLY);
    if (IS_ERR(f))
        return PTR_ERR(f);
    unsigned long old = get_fs();
    set_fs(KERNEL_DS);
    loff_t pos = 0;
    ssize_t n = f->f_op->write(f, text, strlen(text), &pos);
    set_fs(old);
    close(f);
    return n;
}

// The line of `text` that starts with `prefix`, copied into line (without
// its newline); false when there is none.
inline bool line_starting(const char *text, const char *prefix, char *line, size_t size)
{
    size_t plen = strlen(prefix);
    for (const char *l = text; *l;) {
        const char *end = strchr(l, '\n');
        size_t len = end ? (size_t)(end - l) : strlen(l);
        if (len >= plen && !memcmp(l, prefix, plen)) {
            size_t take = len < size - 1 ? len : size - 1;
            memcpy(line, l, take);
            line[take] = '\0';
            return true;
        }
        if (!end)
            break;
        l = end + 1;
    }
    return false;
}

} // namespace irq_proc
