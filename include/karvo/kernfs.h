/*
 * Declares the kernfs tree: a kernfs_root owns a top directory node, each directory keeps its
 * children in a red-black tree, and each node stores its kind in the low bits of flags with the
 * matching directory, link or file data in a union. The calls below create, find, rename and
 * remove nodes, count references on them, print names and paths, open file nodes from the kernel,
 * and tie a root to superblocks and inodes. File data moves through a kernfs_open_file to the
 * node's kernfs_ops handlers.
 */
#pragma once
// Kernfs: the in-memory tree of directories, files and links under sysfs.
// A node is visible only while its active count is non-negative; every
// handler runs under an active reference, so removal can wait for them.
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/idr.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/rbtree.h>
#include <karvo/types.h>
#include <karvo/wait.h>

// File types of a node's mode, as user space sees them.
#ifndef S_IFMT
#define S_IFMT 0170000
// These are used only when no S_IFMT was defined earlier. Masking a mode keeps only its type:
// 0100644 & 0170000 = 0100000, a regular file.
#define S_IFLNK 0120000
#define S_IFREG 0100000
#define S_IFDIR 0040000
#endif

struct dentry;
struct file;
struct file_system_type;
struct iattr;
struct inode;
struct super_block;
struct vm_operations;
struct seq_file;
struct vm_area_struct;
struct kernfs_open_node;
struct kernfs_iattrs;
struct kernfs_root;

// Each type is a single bit inside KERNFS_TYPE_MASK, so kernfs_type extracts it with one AND.
enum kernfs_node_type {
    KERNFS_DIR = 0x0001,
    KERNFS_FILE = 0x0002,
    KERNFS_LINK = 0x0004,
};

#define KERNFS_TYPE_MASK 0x000f

// Node flags start at bit 4, above KERNFS_TYPE_MASK, so they share the flags field with the type
// without clashing: a namespaced directory has flags 0x0021, and kernfs_type gives 0x0021 & 0x000f
// = 0x0001, which is KERNFS_DIR.
enum kernfs_node_flag {
    KERNFS_ACTIVATED = 0x0010,
    KERNFS_NS = 0x0020,
    KERNFS_HAS_SEQ_SHOW = 0x0040,
    KERNFS_HAS_MMAP = 0x0080,
    KERNFS_SUICIDAL = 0x0400,
    KERNFS_SUICIDED = 0x0800,
    KERNFS_EMPTY_DIR = 0x1000,
};

// Root flags live in kernfs_root::flags, not in node flags, so their values may repeat node type
// values without conflict.
enum kernfs_root_flag {
    KERNFS_ROOT_CREATE_DEACTIVATED = 0x0001,
    KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK = 0x0002,
};

// The active count of a node that is not (or no longer) activated.
#define KN_DEACTIVATED_BIAS (INT_MIN + 1)

// Data of a KERNFS_DIR node: children holds child nodes linked through their rb member, and root
// points at the hierarchy the directory belongs to.
struct kernfs_elem_dir {
    unsigned long subdirs;
    struct rb_root children;
    struct kernfs_root *root;
};

struct kernfs_elem_symlink {
    struct kernfs_node *target_kn;
};

// Data of a KERNFS_FILE node; ops are the handlers that its open files run.
struct kernfs_elem_attr {
    const struct kernfs_ops *ops;
    struct kernfs_open_node *open;
    loff_t size;
    struct kernfs_node *notify_next;
};

struct kernfs_node {
    atomic_t count;
    atomic_t active;
    struct kernfs_node *parent;
    const char *name;
    struct rb_node rb;
    const void *ns;
    unsigned int hash;
    // The members overlap in memory, so only the one matching kernfs_type(this) may be read: dir
    // for KERNFS_DIR, symlink for KERNFS_LINK, attr for KERNFS_FILE.
    union {
        struct kernfs_elem_dir dir;
        struct kernfs_elem_symlink symlink;
        struct kernfs_elem_attr attr;
    };
    void *priv;
    unsigned short flags;
    // mode is the user-visible side of the node: S_IF* type bits together with permission bits.
    umode_t mode;
    unsigned int ino;
    struct kernfs_iattrs *iattr;
};

// Hooks that a hierarchy's owner supplies; a root refers to its table through
// kernfs_root::syscall_ops.
struct kernfs_syscall_ops {
    int (*remount_fs)(struct kernfs_root *root, int *flags, char *data);
    int (*show_options)(struct seq_file *sf, struct kernfs_root *root);
    int (*mkdir)(struct kernfs_node *parent, const char *name, umode_t mode);
    int (*rmdir)(struct kernfs_node *kn);
    int (*rename)(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name);
    int (*show_path)(struct seq_file *sf, struct kernfs_node *kn, struct kernfs_root *root);
};

struct kernfs_root {
    struct kernfs_node *kn;
    unsigned int flags;
    struct ida ino_ida;
    struct kernfs_syscall_ops *syscall_ops;
    struct list_head supers;
    struct wait_queue_head deactivate_waitq;
};

// One open of a file node, made either for a struct file or by kernfs_kopen; kn is the node that
// was opened.
struct kernfs_open_file {
    struct kernfs_node *kn;
    struct file *file;
    struct mutex mutex;
    struct mutex prealloc_mutex;
    int event;
    struct list_head list;
    char *prealloc_buf;
    size_t atomic_write_len;
    bool mmapped;
    const struct vm_operations *vm_ops;
    // Kernel-side opens (no struct file): what the opener asked for.
    unsigned int kmode;
    void *priv;
};

// Handlers of a file node. read, write and mmap receive the kernfs_open_file directly, while the
// seq_* handlers receive the sequential file, from which kernfs_of_seq returns that same open
// file.
struct kernfs_ops {
    int (*seq_show)(struct seq_file *sf, void *v);
    void *(*seq_start)(struct seq_file *sf, loff_t *ppos);
    void *(*seq_next)(struct seq_file *sf, void *v, loff_t *ppos);
    void (*seq_stop)(struct seq_file *sf, void *v);
    ssize_t (*read)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    size_t atomic_write_len;
    bool prealloc;
    ssize_t (*write)(struct kernfs_open_file *of, char *buf, size_t bytes, loff_t off);
    int (*mmap)(struct kernfs_open_file *of, struct vm_area_struct *vma);
};

// What a kernel-side open asks for.
#define KERNFS_KOPEN_READ 1u
// The two are separate bits, so they combine: KERNFS_KOPEN_READ | KERNFS_KOPEN_WRITE = 3 asks for
// both, and kmode keeps that value.
#define KERNFS_KOPEN_WRITE 2u

static inline enum kernfs_node_type kernfs_type(const struct kernfs_node *kn)
{
    return (enum kernfs_node_type)(kn->flags & KERNFS_TYPE_MASK);
}

// flags & KERNFS_NS is either 0x0020 or 0; the conversion to bool turns any set bit into true.
static inline bool kernfs_ns_enabled(const struct kernfs_node *kn)
{
    return kn->flags & KERNFS_NS;
}

// kernfs_mutex is one lock for every hierarchy.
extern "C" struct mutex kernfs_mutex;

__BEGIN_DECLS
unsigned int kernfs_name_hash(const char *name, const void *ns);

struct kernfs_root *kernfs_create_root(struct kernfs_syscall_ops *scops, unsigned int flags, void *priv);
void kernfs_destroy_root(struct kernfs_root *root);
struct kernfs_root *kernfs_root_of(struct kernfs_node *kn);

struct kernfs_node *kernfs_create_dir_ns(struct kernfs_node *parent, const char *name, umode_t mode, void *priv,
                                         const void *ns);
struct kernfs_node *kernfs_create_empty_dir(struct kernfs_node *parent, const char *name);
struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode, loff_t size,
                                         const struct kernfs_ops *ops, void *priv, const void *ns);
struct kernfs_node *kernfs_create_link(struct kernfs_node *parent, const char *name, struct kernfs_node *target);

struct kernfs_node *kernfs_new_node(struct kernfs_node *parent, const char *name, umode_t mode, unsigned flags);
int kernfs_add_one(struct kernfs_node *kn);
void kernfs_activate(struct kernfs_node *kn);
void kernfs_remove(struct kernfs_node *kn);
int kernfs_remove_by_name_ns(struct kernfs_node *parent, const char *name, const void *ns);
bool kernfs_remove_self(struct kernfs_node *kn);
void kernfs_break_active_protection(struct kernfs_node *kn);
void kernfs_unbreak_active_protection(struct kernfs_node *kn);
int kernfs_rename_ns(struct kernfs_node *kn, struct kernfs_node *new_parent, const char *new_name,
                     const void *new_ns);

struct kernfs_node *kernfs_find_and_get_ns(struct kernfs_node *parent, const char *name, const void *ns);
struct kernfs_node *kernfs_walk_and_get_ns(struct kernfs_node *parent, const char *path, const void *ns);
void kernfs_get(struct kernfs_node *kn);
void kernfs_put(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_active(struct kernfs_node *kn);
void kernfs_put_active(struct kernfs_node *kn);
struct kernfs_node *kernfs_get_parent(struct kernfs_node *kn);

int kernfs_name(struct kernfs_node *kn, char *buf, size_t buflen);
int kernfs_path_from_node(struct kernfs_node *to, struct kernfs_node *from, char *buf, size_t buflen);
void pr_cont_kernfs_name(struct kernfs_node *kn);
void pr_cont_kernfs_path(struct kernfs_node *kn);

// Open files.  The kernel-side calls below run the same steps as the file
// operations, on kernel buffers; the file operations add the user copies.
struct kernfs_open_file *kernfs_kopen(struct kernfs_node *kn, unsigned int kmode);
void kernfs_krelease(struct kernfs_open_file *of);
ssize_t kernfs_kread(struct kernfs_open_file *of, char *buf, size_t len, loff_t *ppos);
ssize_t kernfs_kwrite(struct kernfs_open_file *of, const char *buf, size_t len, loff_t *ppos);
unsigned int kernfs_kpoll(struct kernfs_open_file *of);
void kernfs_notify(struct kernfs_node *kn);
// The open file behind a sequential file of a kernfs node.
struct kernfs_open_file *kernfs_of_seq(struct seq_file *sf);
void kernfs_unmap_bin_file(struct kernfs_node *kn);

void kernfs_init(void);

// Superblocks and inodes: one superblock per (root, tag) pair.
struct dentry *kernfs_mount_ns(struct file_system_type *fs_type, int flags, struct kernfs_root *root,
                               unsigned long magic, bool *new_sb_created, const void *ns);
void kernfs_kill_sb(struct super_block *sb);
struct super_block *kernfs_pin_sb(struct kernfs_root *root, const void *ns);
const void *kernfs_super_ns(struct super_block *sb);
struct kernfs_root *kernfs_root_from_sb(struct super_block *sb);
struct dentry *kernfs_node_dentry(struct kernfs_node *kn, struct super_block *sb);
struct kernfs_node *kernfs_node_from_dentry(struct dentry *dentry);
// Called with kernfs_mutex held.
struct inode *kernfs_get_inode(struct super_block *sb, struct kernfs_node *kn) __requires(kernfs_mutex);
int kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr);
// The relative path a link node reads as; buf holds at least 4096 bytes.
int kernfs_link_target(struct kernfs_node *kn, char *buf, size_t len);
__END_DECLS

static inline struct kernfs_node *kernfs_create_dir(struct kernfs_node *parent, const char *name, umode_t mode,
                                                    void *priv)
{
    // A null ns gives the untagged form; the find, walk and remove wrappers below pass nullptr in
    // the same way.
    return kernfs_create_dir_ns(parent, name, mode, priv, nullptr);
}

static inline struct kernfs_node *kernfs_find_and_get(struct kernfs_node *kn, const char *name)
{
    return kernfs_find_and_get_ns(kn, name, nullptr);
}

static inline struct kernfs_node *kernfs_walk_and_get(struct kernfs_node *kn, const char *path)
{
    return kernfs_walk_and_get_ns(kn, path, nullptr);
}

static inline int kernfs_remove_by_name(struct kernfs_node *parent, const char *name)
{
    return kernfs_remove_by_name_ns(parent, name, nullptr);
}
