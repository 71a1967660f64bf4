#pragma once
// The device model.  Only the members and calls used so far are declared
// here; the calls are weak until the driver core is linked in.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/list.h>
#include <karvo/printk.h>
#include <karvo/types.h>

struct device;
struct dma_map_ops;

struct device_attribute {
    const char *name;
    umode_t mode;
    long (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    long (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

struct device {
    struct list_head dma_pools;        // guarded by pools_lock
    const struct dma_map_ops *dma_ops; // null: the architecture's
};

// Managed resources: records released when the driver unbinds.
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

__BEGIN_DECLS
int device_create_file(struct device *dev, const struct device_attribute *attr) __weak;
void device_remove_file(struct device *dev, const struct device_attribute *attr) __weak;
__printf(2, 3) void dev_err(const struct device *dev, const char *fmt, ...) __weak;

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name) __weak;
void devres_add(struct device *dev, void *res) __weak;
void devres_free(void *res) __weak;
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) __weak;
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) __weak;
// The device's name: its init name when set, else its kobject's.
const char *dev_name(const struct device *dev) __weak;
__END_DECLS

#define devres_alloc_node(release, size, gfp, nid) __devres_alloc_node(release, size, gfp, nid, #release)
