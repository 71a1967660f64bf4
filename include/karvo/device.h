#pragma once
// The device model.  Only what is used so far is declared here; the calls
// are weak until the driver core is linked in.
#include <karvo/compiler.h>
#include <karvo/gfp.h>
#include <karvo/types.h>

struct device;

// Managed resources: records released when the driver unbinds.
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

__BEGIN_DECLS
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name) __weak;
void devres_add(struct device *dev, void *res) __weak;
void devres_free(void *res) __weak;
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) __weak;
__END_DECLS
