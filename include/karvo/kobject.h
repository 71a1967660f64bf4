#pragma once
// Kernel objects: directories of sysfs.  Only what is used so far is
// declared here; the calls are weak until the device model is linked in.
#include <karvo/compiler.h>

struct kobject;

__BEGIN_DECLS
extern struct kobject *kernel_kobj __weak;
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent) __weak;
__END_DECLS
