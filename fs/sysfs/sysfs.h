#pragma once
// What the sysfs files share among themselves.
#include <karvo/kobject.h>
#include <karvo/spinlock.h>
#include <karvo/sysfs.h>

extern "C" {
extern struct kernfs_root *sysfs_root;
extern spinlock_t sysfs_symlink_target_lock;
}

int sysfs_create_link_internal(struct kernfs_node *parent, struct kobject *target, const char *name, bool warn);
