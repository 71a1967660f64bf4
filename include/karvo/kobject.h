/*
 * Declares the kobject and its type table, plus kset, a collection that embeds its own kobject so
 * it can sit in the hierarchy and be counted like any other object. A kobject's ktype supplies
 * release, sysfs operations, default attributes and namespace hooks. Its sd field links it to a
 * kernfs node, and its state bits track initialization, presence in sysfs and which uevents have
 * been sent. Uevents are built in a fixed-size kobj_uevent_env and shaped by a kset's uevent_ops.
 */
#pragma once
// Kernel objects: the named, counted base of the device model.  Each one
// that is added is a directory of sysfs; a kset is a kobject that collects
// others and decides their uevents.
#include <karvo/kref.h>
#include <karvo/atomic.h>
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/kobject_ns.h>
#include <karvo/list.h>
#include <karvo/spinlock.h>
#include <karvo/stdarg.h>
#include <karvo/sysfs.h>
#include <karvo/types.h>

#define UEVENT_HELPER_PATH_LEN 256
#define UEVENT_NUM_ENVP 32
#define UEVENT_BUFFER_SIZE 2048

// KOBJ_MAX counts the actions and is not an action itself; valid actions run from 0 to KOBJ_MAX -
// 1.
enum kobject_action {
    KOBJ_ADD,
    KOBJ_REMOVE,
    KOBJ_CHANGE,
    KOBJ_MOVE,
    KOBJ_ONLINE,
    KOBJ_OFFLINE,
    KOBJ_MAX
};


struct kobject {
    const char *name;
    struct list_head entry;
    struct kobject *parent;
    struct kset *kset;
    const struct kobj_type *ktype;
    struct kernfs_node *sd;
    struct kref kref;
    // One-bit fields share a storage unit, so writing one rewrites its neighbours; concurrent
    // writers of different bits need a common lock.
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
    unsigned int state_add_uevent_sent : 1;
    unsigned int state_remove_uevent_sent : 1;
    unsigned int uevent_suppress : 1;
};

struct kobj_type {
    void (*release)(struct kobject *kobj);
    const struct sysfs_ops *sysfs_ops;
    struct attribute **default_attrs;
    const struct kobj_ns_type_operations *(*child_ns_type)(struct kobject *kobj);
    const void *(*namespace_)(struct kobject *kobj);
};

// Sized entirely by the constants above: at most UEVENT_NUM_ENVP variables and UEVENT_BUFFER_SIZE
// bytes of text, which makes the struct larger than 2 KiB.
struct kobj_uevent_env {
    char *argv[3];
    char *envp[UEVENT_NUM_ENVP];
    int envp_idx;
    char buf[UEVENT_BUFFER_SIZE];
    int buflen;
};

struct kset_uevent_ops {
    int (*filter)(struct kset *kset, struct kobject *kobj);
    const char *(*name)(struct kset *kset, struct kobject *kobj);
    int (*uevent)(struct kset *kset, struct kobject *kobj, struct kobj_uevent_env *env);
};

struct kobj_attribute {
    struct attribute attr;
    ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
    ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
};

// The kobject is embedded rather than pointed to, so to_kset recovers the kset from it with
// container_of.
struct kset {
    struct list_head list;
    spinlock_t list_lock;
    struct kobject kobj;
    const struct kset_uevent_ops *uevent_ops;
};

static inline const char *kobject_name(const struct kobject *kobj)
{
    return kobj->name;
}

static inline struct kset *to_kset(struct kobject *kobj)
{
    // A null kobject yields null, because container_of on null would produce a pointer offset back
    // from address zero.
    return kobj ? container_of(kobj, struct kset, kobj) : nullptr;
}

static inline const struct kobj_type *get_ktype(struct kobject *kobj)
{
    return kobj->ktype;
}

extern "C" {
extern const struct sysfs_ops kobj_sysfs_ops;
// Weak: code in images without the device model tests for them.
extern struct kobject *kernel_kobj __weak;
extern struct kobject *mm_kobj;
extern struct kobject *power_kobj;
extern struct kobject *firmware_kobj;
extern struct kobject *fs_kobj;
extern u64 uevent_seqnum;
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
}

__BEGIN_DECLS
__printf(2, 0) int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs);
__printf(2, 3) int kobject_set_name(struct kobject *kobj, const char *name, ...);
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
[[nodiscard]] __printf(3, 4) int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...);
[[nodiscard]] __printf(4, 5) int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype,
                                                      struct kobject *parent, const char *fmt, ...);
void kobject_del(struct kobject *kobj);
struct kobject *kobject_create(void);
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent) __weak;
[[nodiscard]] int kobject_rename(struct kobject *kobj, const char *new_name);
[[nodiscard]] int kobject_move(struct kobject *kobj, struct kobject *new_parent);
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
const void *kobject_namespace(struct kobject *kobj);
char *kobject_get_path(struct kobject *kobj, gfp_t flag);

void kset_init(struct kset *kset);
[[nodiscard]] int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *u, struct kobject *parent_kobj);
struct kobject *kset_find_obj(struct kset *kset, const char *name);

int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);
int kobject_action_type(const char *buf, size_t count, enum kobject_action *type);
__printf(2, 3) int add_uevent_var(struct kobj_uevent_env *env, const char *format, ...);
int kobject_uevent_init(void) __weak;
// The datagram of one event: "action@devpath", a NUL, then each KEY=value
// with its NUL.  0 when it does not fit.
size_t uevent_msg_fill(char *buf, size_t size, const char *action, const char *devpath,
                       const struct kobj_uevent_env *env);
__END_DECLS

static inline struct kset *kset_get(struct kset *k)
{
    // Takes the reference on the embedded kobject and maps the result back to the kset; a null
    // kset stays null, and if kobject_get returns null, to_kset passes that null through.
    return k ? to_kset(kobject_get(&k->kobj)) : nullptr;
}

static inline void kset_put(struct kset *k)
{
    // Unlike kset_get, there is no null test here, so k must not be null.
    kobject_put(&k->kobj);
}
