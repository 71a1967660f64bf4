#pragma once
// The directories of /sys/module and the parameter files in them.
#include <karvo/compiler.h>
#include <karvo/kobject.h>
#include <karvo/sysfs.h>
#include <karvo/types.h>

struct completion;
struct kernel_param;
struct module;

struct module_param_attrs;

// One directory of /sys/module.
struct module_dir_object {
    struct kobject kobj;
    struct module *mod;
    struct kobject *drivers_dir;
    struct module_param_attrs *mp;
    struct completion *kobj_completion;
};

struct module_attribute {
    struct attribute attr;
    ssize_t (*show)(struct module_attribute *mattr, struct module_dir_object *mk, char *buf);
    ssize_t (*store)(struct module_attribute *mattr, struct module_dir_object *mk, const char *buf,
                     size_t count);
};

__BEGIN_DECLS
extern struct kset *module_kset;
extern int module_sysfs_initialized;
extern const struct kobj_type module_ktype;

// The "parameters" files of a module's directory; a module with no file
// parameter gets no group.
int module_param_sysfs_setup(struct module_dir_object *mk, const struct kernel_param *kparam,
                             unsigned int num_params);
void module_param_sysfs_remove(struct module_dir_object *mk);
__END_DECLS
