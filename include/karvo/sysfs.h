/*
 * Declares the sysfs interface between kobjects and kernfs. An attribute carries only a name and a
 * mode; bin_attribute embeds one and adds a size, a private pointer and read, write and mmap
 * callbacks that work at a byte offset; attribute_group gathers arrays of both under an optional
 * name, with callbacks that return a mode for each entry. The directory, file, link and group
 * calls take a kobject, and their _ns forms also take a namespace tag, which the inline wrappers
 * at the end pass as nullptr.
 */
#pragma once
// Sysfs: kobjects shown as directories, their attributes as files and
// their relations as links, on one kernfs hierarchy.
#include <karvo/compiler.h>
#include <karvo/kernfs.h>
#include <karvo/types.h>

struct kobject;
struct module;

// The file name, and the permission bits the file gets; __ATTR casts its mode argument to umode_t.
struct attribute {
    const char *name;
    umode_t mode;
};

// Asks for a preallocated buffer: every read calls show again.
#define SYSFS_PREALLOC 010000

// The embedded attr supplies the name and mode. read and write get the open file, the kobject,
// this attribute, a buffer, an offset and a byte count, and return an ssize_t.
struct bin_attribute {
    struct attribute attr;
    size_t size;
    void *priv;
    ssize_t (*read)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
                    size_t count);
    ssize_t (*write)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, char *buf, loff_t off,
                     size_t count);
    int (*mmap)(struct file *filp, struct kobject *kobj, struct bin_attribute *attr, struct vm_area_struct *vma);
};

// is_visible and is_bin_visible receive each attribute with an int index and return a umode_t.
// attrs and bin_attrs are arrays of pointers.
struct attribute_group {
    const char *name;
    umode_t (*is_visible)(struct kobject *kobj, struct attribute *attr, int index);
    umode_t (*is_bin_visible)(struct kobject *kobj, struct bin_attribute *attr, int index);
    struct attribute **attrs;
    struct bin_attribute **bin_attrs;
};

// show writes into buf and returns an ssize_t; store receives count bytes from buf.
struct sysfs_ops {
    ssize_t (*show)(struct kobject *kobj, struct attribute *attr, char *buf);
    ssize_t (*store)(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count);
};

// #_name turns the name into a string, so __ATTR(foo, 0644, a, b) gives name "foo" and mode 0644.
// The designated fields attr, show and store must exist in whatever record it initialises.
#define __ATTR(_name, _mode, _show, _store) \
    { .attr = { .name = #_name, .mode = (umode_t)(_mode) }, .show = _show, .store = _store }
// __ATTR_RO(foo) becomes mode 0444 with show foo_show and no store.
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, nullptr)
#define __ATTR_RW(_name) __ATTR(_name, 0644, _name##_show, _name##_store)
// Mode 0200: owner write only, with no show.
#define __ATTR_WO(_name) __ATTR(_name, 0200, nullptr, _name##_store)

// ATTRIBUTE_GROUPS(foo) needs a foo_attrs array declared before it. It makes an unnamed foo_group
// and a two-entry foo_groups array ending in nullptr, which decays to the pointer type that
// sysfs_create_groups and sysfs_remove_groups take.
#define ATTRIBUTE_GROUPS(_name)                                                   \
    static const struct attribute_group _name##_group = { .attrs = _name##_attrs }; \
    static const struct attribute_group *_name##_groups[] = { &_name##_group, nullptr }

// Declared with explicit C linkage outside the __BEGIN_DECLS block, so the symbol names are not
// mangled.
extern "C" struct kernfs_node *sysfs_root_kn;
extern "C" struct file_system_type sysfs_fs_type;

__BEGIN_DECLS
int sysfs_create_dir_ns(struct kobject *kobj, const void *ns);
void sysfs_remove_dir(struct kobject *kobj);
int sysfs_rename_dir_ns(struct kobject *kobj, const char *new_name, const void *new_ns);
int sysfs_move_dir_ns(struct kobject *kobj, struct kobject *new_parent_kobj, const void *new_ns);
int sysfs_create_mount_point(struct kobject *parent_kobj, const char *name);
void sysfs_remove_mount_point(struct kobject *parent_kobj, const char *name);

// Unlike the kobject forms, this takes the parent kernfs node directly, with an explicit mode and
// a flag for a binary attribute.
int sysfs_add_file_mode_ns(struct kernfs_node *parent, const struct attribute *attr, bool is_bin, umode_t mode,
                           const void *ns);
int sysfs_create_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
int sysfs_create_files(struct kobject *kobj, const struct attribute *const *attr);
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode);
void sysfs_remove_file_ns(struct kobject *kobj, const struct attribute *attr, const void *ns);
bool sysfs_remove_file_self(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_files(struct kobject *kobj, const struct attribute *const *attr);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr, const char *group);
int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_sd(struct kernfs_node *kn, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
void sysfs_delete_link(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_rename_link_ns(struct kobject *kobj, struct kobject *target, const char *old_name, const char *new_name,
                         const void *new_ns);
int __compat_only_sysfs_link_entry_to_kobj(struct kobject *kobj, struct kobject *target_kobj,
                                           const char *target_name);

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_add_link_to_group(struct kobject *kobj, const char *group_name, struct kobject *target,
                            const char *link_name);
void sysfs_remove_link_from_group(struct kobject *kobj, const char *group_name, const char *link_name);

void sysfs_warn_dup(struct kernfs_node *parent, const char *name);
// The text an attribute file shows: show into a cleared page, cut to one
// byte less than the page.  Both read paths of sysfs use it.
ssize_t sysfs_kf_show_page(struct kernfs_node *kn, char *page);

int sysfs_init(void);
__END_DECLS

static inline int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
    // A nullptr namespace tag: the file is created with no namespace.
    return sysfs_create_file_ns(kobj, attr, nullptr);
}

static inline void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
    sysfs_remove_file_ns(kobj, attr, nullptr);
}

static inline int sysfs_rename_link(struct kobject *kobj, struct kobject *target, const char *old_name,
                                    const char *new_name)
{
    // Renames with a nullptr namespace tag.
    return sysfs_rename_link_ns(kobj, target, old_name, new_name, nullptr);
}
