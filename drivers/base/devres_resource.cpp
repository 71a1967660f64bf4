// Managed claims in the resource tree: given back when the driver unbinds.
#include <karvo/bug.h>
#include <karvo/device.h>
#include <karvo/errno.h>
#include <karvo/ioport.h>

namespace {

// Release callback for devm_request_resource: the devres record holds only a pointer to the
// claimed resource, and this callback gives that claim back when the record is released.
void devm_resource_release(struct device *, void *ptr)
{
    release_resource(*(struct resource **)ptr);
}

// Match callback: compares the resource pointer stored in the record with data, so devres_release
// finds the record that was made for that exact resource.
int devm_resource_match(struct device *, void *res, void *data)
{
    return *(struct resource **)res == data;
}

// Keeps the arguments of the region request so that release and match can both work from the
// record alone, with no other state.
struct region_devres {
    struct resource *parent;
    resource_size_t start;
    resource_size_t n;
};

void devm_region_release(struct device *, void *res)
{
    auto *this_ = (struct region_devres *)res;
    __release_region(this_->parent, this_->start, this_->n);
}

int devm_region_match(struct device *, void *res, void *match_data)
{
    auto *this_ = (struct region_devres *)res, *match = (struct region_devres *)match_data;
    return this_->parent == match->parent && this_->start == match->start && this_->n == match->n;
}

} // namespace

extern "C" {

// The record is allocated before the claim is made. If the claim conflicts, the record is freed
// and the call returns -EBUSY. If it succeeds, adding the record cannot fail, so the claim can no
// longer be left without a record.
int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res)
{
    auto **ptr = (struct resource **)devres_alloc(devm_resource_release, sizeof(struct resource *), GFP_KERNEL);
    if (!ptr)
        return -ENOMEM;
    *ptr = new_res;
    struct resource *conflict = request_resource_conflict(root, new_res);
    if (conflict) {
        dev_err(dev, "resource collision: %pR conflicts with %s %pR\n", new_res, conflict->name, conflict);
        devres_free(ptr);
        return -EBUSY;
    }
    devres_add(dev, ptr);
    return 0;
}

// Releases the resource through its record, so the claim is given back and the record is dropped
// together. The warning fires when no record for new_res is on dev.
void devm_release_resource(struct device *dev, struct resource *new_res)
{
    WARN_ON(devres_release(dev, devm_resource_release, devm_resource_match, new_res));
}

// Returns nullptr when the record cannot be allocated or the region is already taken. The record
// is added only when __request_region succeeds.
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name)
{
    auto *dr = (struct region_devres *)devres_alloc(devm_region_release, sizeof(struct region_devres), GFP_KERNEL);
    if (!dr)
        return nullptr;
    dr->parent = parent;
    dr->start = start;
    dr->n = n;
    struct resource *res = __request_region(parent, start, n, name, 0);
    if (res)
        devres_add(dev, dr);
    else
        devres_free(dr);
    return res;
}

// The region is released here directly, and then the record is destroyed, which does not run its
// release callback, so the region is not released a second time.
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start, resource_size_t n)
{
    struct region_devres match_data = { parent, start, n };
    __release_region(parent, start, n);
    WARN_ON(devres_destroy(dev, devm_region_release, devm_region_match, &match_data));
}

} // extern "C"
