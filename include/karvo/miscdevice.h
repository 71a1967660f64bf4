#pragma once
// Misc devices: small drivers share major 10, each with one minor, fixed or
// handed out from 63 downwards.
#include <karvo/compiler.h>
#include <karvo/list.h>
#include <karvo/types.h>

struct device;
struct file_operations;
struct attribute_group;

#define MISC_MAJOR 10
#define MISC_DYNAMIC_MINOR 255
#define HWRNG_MINOR 183
#define FUSE_MINOR 229
#define SNAPSHOT_MINOR 231
#define AUTOFS_MINOR 235
#define LOOP_CTRL_MINOR 237

struct miscdevice {
    int minor;
    const char *name;
    const struct file_operations *fops;
    struct list_head list;
    struct device *parent;
    struct device *this_device;
    const struct attribute_group **groups;
    const char *nodename;
    u16 mode;
};

__BEGIN_DECLS
int misc_register(struct miscdevice *misc);
void misc_deregister(struct miscdevice *misc);
__END_DECLS
