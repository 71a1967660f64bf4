// Devtmpfs: one tmpfs superblock kept in step with the registered device
// numbers.  Every change runs in the "kdevtmpfs" thread, rooted at its own
// mount of that superblock, so that callers' roots and credentials never
// decide where a node lands or who may make it.
#include <karvo/completion.h>
#include <karvo/dcache.h>
#include <karvo/device.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/fs_struct.h>
#include <karvo/init.h>
#include <karvo/kdev_t.h>
#include <karvo/kstrtox.h>
#include <karvo/kthread.h>
#include <karvo/mount.h>
#include <karvo/namei.h>
#include <karvo/printk.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>

extern "C" {
int register_filesystem(struct file_system_type *fs);
int unregister_filesystem(struct file_system_type *fs);
struct dentry *mount_single(struct file_system_type *type, int flags, void *data,
                            int (*fill_super)(struct super_block *, void *, int));
void kill_litter_super(struct super_block *sb);
int shmem_fill_super(struct super_block *sb, void *data, int silent) __weak;
int notify_change(struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode);
long do_mount(const char *dev_name, const char __user *dir_name, const char *type_page, unsigned long flags,
              void *data_page);
// The block-device class comes with the block layer.
extern struct class_ block_class __weak;

// The boot word devtmpfs.mount=: whether root mounting puts devtmpfs on "dev".
int mount_dev = 1;
}

namespace {

// Stays null until the thread's setup has succeeded. While it is null, creating nodes, deleting
// nodes and mounting all do nothing and return 0.
struct task_struct *thread;
// Marks what the thread made, so that only those are ever removed again.
void *const kOurs = &thread;

// Each request lives on the caller's stack. The caller blocks on done until the thread fills in
// err, so the pointer stays valid for as long as the thread uses it.
struct req {
    struct req *next;
    struct completion done;
    int err;
    const char *name;
    umode_t mode; // 0 means removal
    uid_t uid;
    gid_t gid;
    struct device *dev;
};

DEFINE_SPINLOCK(req_lock);
// Requests form a stack. Callers push onto it and the thread takes the whole list in one step,
// both under req_lock.
struct req *requests;
DECLARE_COMPLETION(setup_done);

// Returns 1, so the word counts as handled even when the number does not parse. A bad value leaves
// mount_dev unchanged.
int __init mount_param(char *str)
{
    int v;
    if (!kstrtoint(str, 0, &v))
        mount_dev = v;
    return 1;
}

// mount_single makes every mount share one superblock. Without shmem (the weak symbol is null) the
// mount fails with -ENODEV.
struct dentry *dev_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    if (!shmem_fill_super)
        return (struct dentry *)ERR_PTR(-ENODEV);
    return mount_single(fs_type, flags, data, shmem_fill_super);
}

struct file_system_type dev_fs_type = {
    .name = "devtmpfs",
    .fs_flags = 0,
    .mount = dev_mount,
    .kill_sb = kill_litter_super,
};

// block_class is weak: its address is null when the block layer is absent, and then no device
// counts as a block device.
bool is_block_dev(struct device *dev)
{
    return &block_class && dev->class_ == &block_class;
}

// Pushes the request, wakes the thread and waits for it. tmp is freed only after the thread is
// done, because req->name may point into it.
int devtmpfs_submit_req(struct req *req, const char *tmp)
{
    init_completion(&req->done);
    spin_lock(&req_lock);
    req->next = requests;
    requests = req;
    spin_unlock(&req_lock);
    wake_up_process(thread);
    wait_for_completion(&req->done);
    kfree(tmp);
    return req->err;
}

// The path looked up with its parent directory locked, as unlink and rmdir want it.
struct dentry *lookup_locked(const char *name, struct path *parent) __no_thread_safety_analysis
{
    // Splits at the last slash. "a/b/c" looks up "a/b" and then "c". A name with no slash uses
    // ".", which is the thread's working directory at the devtmpfs root. On success the parent is
    // locked and referenced until unlock_and_put. On any error nothing is left held.
    const char *slash = strrchr(name, '/');
    const char *last = slash ? slash + 1 : name;
    int err;
    if (slash) {
        char *dir = kstrndup(name, (size_t)(slash - name), GFP_KERNEL);
        if (!dir)
            return (struct dentry *)ERR_PTR(-ENOMEM);
        err = kern_path(dir, WALK_DIRECTORY, parent);
        kfree(dir);
    } else {
        err = kern_path(".", WALK_DIRECTORY, parent);
    }
    if (err)
        return (struct dentry *)ERR_PTR(err);
    inode_lock(parent->dentry->d_inode);
    struct dentry *d = lookup_one_len(last, parent->dentry, (int)strlen(last));
    if (IS_ERR(d)) {
        inode_unlock(parent->dentry->d_inode);
        path_put(parent);
    }
    return d;
}

void unlock_and_put(struct path *parent, struct dentry *d) __no_thread_safety_analysis
{
    dput(d);
    inode_unlock(parent->dentry->d_inode);
    path_put(parent);
}

// Marks the directory so that dev_rmdir will later remove only directories made here.
int dev_mkdir(const char *name, umode_t mode)
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, name, &path, WALK_DIRECTORY);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    int err = vfs_mkdir(d_inode(path.dentry), dentry, mode);
    if (!err)
        d_inode(dentry)->i_private = kOurs;
    done_path_create(&path, dentry);
    return err;
}

// Creates every directory before the last slash: for "a/b/c" that is "a" and then "a/b". An
// existing directory is not an error. A name with no slash returns 0.
int create_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL);
    if (!path)
        return -ENOMEM;
    int err = 0;
    for (char *s = path; (s = strchr(s, '/')); s++) {
        *s = '\0';
        err = dev_mkdir(path, 0755);
        if (err && err != -EEXIST)
            break;
        *s = '/';
    }
    kfree(path);
    return err;
}

// kern_path_create gives -ENOENT when a parent directory is missing. The directories are then made
// and the lookup is tried once more. The result of create_path is not checked, because the second
// lookup reports any failure.
int handle_create(const char *nodename, umode_t mode, uid_t uid, gid_t gid, struct device *dev)
    __no_thread_safety_analysis
{
    struct path path;
    struct dentry *dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
    if (dentry == ERR_PTR(-ENOENT)) {
        create_path(nodename);
        dentry = kern_path_create(AT_FDCWD, nodename, &path, 0);
    }
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    // mode already carries S_IFBLK or S_IFCHR, added by devtmpfs_create_node.
    int err = vfs_mknod(d_inode(path.dentry), dentry, mode, dev->devt);
    if (!err) {
        // The mode is set explicitly: the thread's umask must not narrow it.
        struct iattr newattrs = {};
        newattrs.ia_mode = mode;
        newattrs.ia_uid = uid;
        newattrs.ia_gid = gid;
        newattrs.ia_valid = IA_MODE | IA_UID | IA_GID;
        inode_lock(d_inode(dentry));
        notify_change(dentry, &newattrs, nullptr);
        inode_unlock(d_inode(dentry));
        d_inode(dentry)->i_private = kOurs;
    }
    done_path_create(&path, dentry);
    return err;
}

// A directory that the thread did not make is refused with -EPERM and left in place.
int dev_rmdir(const char *name)
{
    struct path parent;
    struct dentry *dentry = lookup_locked(name, &parent);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    int err;
    if (!d_inode(dentry))
        err = -ENOENT;
    else if (d_inode(dentry)->i_private != kOurs)
        err = -EPERM;
    else
        err = vfs_rmdir(d_inode(parent.dentry), dentry);
    unlock_and_put(&parent, dentry);
    return err;
}

// Strips one component at a time from the end: "a/b/c" tries "a/b" and then "a". The walk stops at
// the first failure, for example a directory that still holds other nodes.
int delete_path(const char *nodepath)
{
    char *path = kstrdup(nodepath, GFP_KERNEL);
    if (!path)
        return -ENOMEM;
    int err = 0;
    for (;;) {
        char *base = strrchr(path, '/');
        if (!base)
            break;
        *base = '\0';
        err = dev_rmdir(path);
        if (err)
            break;
    }
    kfree(path);
    return err;
}

// A node is treated as the device's only if the thread made it, its file type matches the device's
// class, and its device number equals dev->devt.
bool dev_mynode(struct device *dev, struct inode *inode)
{
    if (inode->i_private != kOurs)
        return false;
    if (is_block_dev(dev)) {
        if (!S_ISBLK(inode->i_mode))
            return false;
    } else if (!S_ISCHR(inode->i_mode)) {
        return false;
    }
    return inode->i_rdev == dev->devt;
}

int handle_remove(const char *nodename, struct device *dev) __no_thread_safety_analysis
{
    struct path parent;
    struct dentry *dentry = lookup_locked(nodename, &parent);
    if (IS_ERR(dentry))
        return (int)PTR_ERR(dentry);
    int err = 0;
    bool deleted = false;
    struct inode *inode = d_inode(dentry);
    if (!inode) {
        err = -ENOENT;
    } else if (dev_mynode(dev, inode)) {
        struct iattr newattrs = {};
        newattrs.ia_uid = 0;
        newattrs.ia_gid = 0;
        // Keeps only the file-type bits: the permission bits are cleared and ownership goes to
        // root before the unlink.
        newattrs.ia_mode = (umode_t)(inode->i_mode & ~0777);
        newattrs.ia_valid = IA_UID | IA_GID | IA_MODE;
        inode_lock(inode);
        notify_change(dentry, &newattrs, nullptr);
        inode_unlock(inode);
        err = vfs_unlink(d_inode(parent.dentry), dentry, nullptr);
        // -ENOENT also counts as gone, so that empty parent directories are still pruned.
        if (!err || err == -ENOENT)
            deleted = true;
    }
    unlock_and_put(&parent, dentry);
    if (deleted && strchr(nodename, '/'))
        delete_path(nodename);
    return err;
}

// A mode of 0 means removal. devtmpfs_create_node always sends a nonzero mode.
int handle(const char *name, umode_t mode, uid_t uid, gid_t gid, struct device *dev)
{
    if (mode)
        return handle_create(name, mode, uid, gid, dev);
    return handle_remove(name, dev);
}

// Roots the thread at its own mount of the devtmpfs superblock.
int devtmpfs_setup(void)
{
    // The fs_struct is unshared first, so that setting the root and working directory below
    // changes only this thread. Without unshare_fs_struct, setup fails with -ENOSYS.
    int err = unshare_fs_struct ? unshare_fs_struct() : -ENOSYS;
    if (err)
        return err;
    char *opts = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
    if (!opts)
        return -ENOMEM;
    strcpy(opts, "mode=0755");
    struct vfsmount *mnt = vfs_kern_mount(&dev_fs_type, MS_SILENT, "devtmpfs", opts);
    kfree(opts);
    if (IS_ERR(mnt))
        return (int)PTR_ERR(mnt);
    struct path root = { mnt, mnt->mnt_root };
    set_fs_pwd(current->fs, &root);
    set_fs_root(current->fs, &root);
    // The fs_struct holds the mount from here on.
    mntput(mnt);
    return 0;
}

// Reports the setup result through p and setup_done. If setup fails, the thread exits without
// serving requests.
int devtmpfsd(void *p)
{
    int *err = (int *)p;
    *err = devtmpfs_setup();
    complete(&setup_done);
    if (*err)
        return *err;
    for (;;) {
        spin_lock(&req_lock);
        // The whole list is taken and the lock is dropped while requests are handled, so new
        // callers can push meanwhile. Because the list is a stack, one batch is handled newest
        // first.
        while (requests) {
            struct req *req = requests;
            requests = nullptr;
            spin_unlock(&req_lock);
            while (req) {
                struct req *next = req->next;
                req->err = handle(req->name, req->mode, req->uid, req->gid, req->dev);
                complete(&req->done);
                req = next;
            }
            spin_lock(&req_lock);
        }
        // The state is set before the lock is dropped, so a wake_up_process from a push between
        // the unlock and schedule() is not lost.
        __set_current_state(TASK_STATE_INTERRUPTIBLE);
        spin_unlock(&req_lock);
        schedule();
    }
    return 0;
}

} // namespace

extern "C" {

// device_get_devnode may fill in mode, uid, gid and tmp. A null name is reported as -ENOMEM. A
// mode left at 0 becomes 0600, and then the file type is added: a character device asking nothing
// gets S_IFCHR|0600.
int devtmpfs_create_node(struct device *dev)
{
    if (!thread)
        return 0;
    struct req req = {};
    const char *tmp = nullptr;
    req.mode = 0;
    req.uid = 0;
    req.gid = 0;
    req.name = device_get_devnode(dev, &req.mode, &req.uid, &req.gid, &tmp);
    if (!req.name)
        return -ENOMEM;
    if (req.mode == 0)
        req.mode = 0600;
    req.mode |= is_block_dev(dev) ? S_IFBLK : S_IFCHR;
    req.dev = dev;
    return devtmpfs_submit_req(&req, tmp);
}

// Only the name is needed. The mode, uid and gid returned here are dropped, and mode 0 marks the
// request as a removal.
int devtmpfs_delete_node(struct device *dev)
{
    if (!thread)
        return 0;
    struct req req = {};
    const char *tmp = nullptr;
    umode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    req.name = device_get_devnode(dev, &mode, &uid, &gid, &tmp);
    if (!req.name)
        return -ENOMEM;
    req.mode = 0;
    req.dev = dev;
    return devtmpfs_submit_req(&req, tmp);
}

// Returns 0 without mounting when the boot word turned mounting off or the thread is not running.
int devtmpfs_mount(const char *mntdir)
{
    if (!mount_dev || !thread)
        return 0;
    long err = do_mount("devtmpfs", mntdir, "devtmpfs", MS_SILENT, nullptr);
    if (err)
        printk(KERN_INFO "devtmpfs: error mounting %i\n", (int)err);
    else
        printk(KERN_INFO "devtmpfs: mounted\n");
    return (int)err;
}

// Registers the filesystem, starts the thread and waits until its setup has finished. thread is
// published only on success. On any failure the filesystem type is unregistered again.
int __init devtmpfs_init(void)
{
    int err = register_filesystem(&dev_fs_type);
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to register devtmpfs type %i\n", err);
        return err;
    }
    struct task_struct *t = kthread_run(devtmpfsd, &err, "kdevtmpfs");
    if (!IS_ERR(t)) {
        wait_for_completion(&setup_done);
        if (!err)
            thread = t;
    } else {
        err = (int)PTR_ERR(t);
    }
    if (err) {
        printk(KERN_ERR "devtmpfs: unable to create devtmpfs %i\n", err);
        unregister_filesystem(&dev_fs_type);
        return err;
    }
    printk(KERN_INFO "devtmpfs: initialized\n");
    return 0;
}

} // extern "C"

__setup("devtmpfs.mount=", mount_param);
