#pragma once
// Namespaces as files: the part of every namespace record that the
// namespace filesystem and the /proc/<pid>/ns links see, and the
// operations each kind of namespace gives them.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/types.h>

struct dentry;
struct file;
struct inode;
struct nsproxy;
struct path;
struct task_struct;
struct user_namespace;
struct vfsmount;

// Embedded in every namespace record.
struct ns_common {
    // The namespace's dentry on nsfs, or 0; published once by
    // compare-and-swap, cleared when the dentry is pruned.
    atomic_t stashed;
    const struct proc_ns_operations *ops;
    unsigned int inum;
};

struct proc_ns_operations {
    const char *name;
    int type; // the clone flag that asks for a new one of this kind
    struct ns_common *(*get)(struct task_struct *task);
    void (*put)(struct ns_common *ns);
    int (*install)(struct nsproxy *nsproxy, struct ns_common *ns);
    struct user_namespace *(*owner)(struct ns_common *ns);
    struct ns_common *(*get_parent)(struct ns_common *ns);
};

// The namespace ioctls.
#define NS_GET_USERNS 0x2000b701u
#define NS_GET_PARENT 0x2000b702u
#define NSFS_MAGIC 0x6e736673

__BEGIN_DECLS
extern const struct proc_ns_operations mntns_operations;
// Control-group namespaces come with the control groups.
extern const struct proc_ns_operations cgroupns_operations __weak;
extern struct vfsmount *nsfs_mnt;
extern const struct file_operations ns_file_operations;
extern const struct dentry_operations ns_dentry_operations;

void nsfs_init(void);
int __ns_get_path(struct path *path, struct ns_common *ns);
int ns_get_path(struct path *path, struct task_struct *task, const struct proc_ns_operations *ns_ops);
int open_related_ns(struct ns_common *ns, struct ns_common *(*get_ns)(struct ns_common *ns));
int ns_get_name(char *buf, size_t size, struct task_struct *task, const struct proc_ns_operations *ns_ops);
struct file *proc_ns_fget(int fd);
bool proc_ns_file(const struct file *file);
__END_DECLS
