// Device properties.  The only source here is a property set that board
// code attaches to a device; a device's own node is read first, then its
// secondary node when the property is missing.
#include <karvo/ctype.h>
#include <karvo/device.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/property.h>
#include <karvo/slab.h>
#include <karvo/string.h>

extern "C" {

// A property set embeds its fwnode, so to_pset_node can get back from the handle with
// container_of. properties is a table ending with a nameless entry.
struct property_set {
    struct fwnode_handle fwnode;
    struct property_entry *properties;
};

// Only nodes typed FWNODE_PDATA are property sets; error and null handles are rejected.
static inline bool is_pset_node(struct fwnode_handle *fwnode)
{
    return !IS_ERR_OR_NULL(fwnode) && fwnode->type == FWNODE_PDATA;
}

static inline struct property_set *to_pset_node(struct fwnode_handle *fwnode)
{
    return is_pset_node(fwnode) ? container_of(fwnode, struct property_set, fwnode) : nullptr;
}

// Linear search by exact name; if a name repeats, the first entry wins.
static struct property_entry *pset_prop_get(struct property_set *pset, const char *name)
{
    if (!pset || !pset->properties)
        return nullptr;
    for (struct property_entry *prop = pset->properties; prop->name; prop++)
        if (!strcmp(name, prop->name))
            return prop;
    return nullptr;
}

// Returns -EINVAL when no property has the name, -ENODATA when it has no data, and -EOVERFLOW when
// more bytes are asked for than are stored. A non-array keeps its value inline in the entry, so
// the address of that field is returned.
static const void *pset_prop_find(struct property_set *pset, const char *propname, size_t length)
{
    struct property_entry *prop = pset_prop_get(pset, propname);
    if (!prop)
        return ERR_PTR(-EINVAL);
    const void *pointer = prop->is_array ? prop->pointer.raw_data : &prop->value.raw_data;
    if (!pointer)
        return ERR_PTR(-ENODATA);
    if (length > prop->length)
        return ERR_PTR(-EOVERFLOW);
    return pointer;
}

static int pset_prop_read_array(struct property_set *pset, const char *propname, size_t elem, void *val,
                                size_t nval)
{
    // A null val asks for the element count: a 12-byte property read with elem 4 returns 3.
    if (!val) {
        struct property_entry *prop = pset_prop_get(pset, propname);
        return prop ? (int)(prop->length / elem) : -EINVAL;
    }
    const void *pointer = pset_prop_find(pset, propname, elem * nval);
    if (IS_ERR(pointer))
        return PTR_ERR(pointer);
    // Copies exactly elem * nval bytes, so a shorter request reads a prefix of the array.
    memcpy(val, pointer, elem * nval);
    return 0;
}

static int pset_prop_read_string(struct property_set *pset, const char *propname, const char **strings)
{
    struct property_entry *prop = pset_prop_get(pset, propname);
    if (!prop)
        return -EINVAL;
    if (!prop->is_string)
        return -EILSEQ;
    // For a string array, only the first string is returned.
    if (prop->is_array) {
        if (!prop->pointer.str)
            return -ENODATA;
        *strings = prop->pointer.str[0];
        return 0;
    }
    const char *s = prop->value.str;
    // An inline string must have its terminator within length bytes.
    if (s && !memchr(s, 0, prop->length))
        return -EILSEQ;
    *strings = s;
    return 0;
}

static int pset_prop_read_string_array(struct property_set *pset, const char *propname, const char **strings,
                                       size_t nval)
{
    if (!strings) {
        struct property_entry *prop = pset_prop_get(pset, propname);
        // Count mode divides the stored length by the pointer size, one pointer per string.
        return prop ? (int)(prop->length / sizeof(const char *)) : -EINVAL;
    }
    struct property_entry *prop = pset_prop_get(pset, propname);
    // A non-string property is refused before any copy. A missing one falls through to the -EINVAL
    // from pset_prop_find.
    if (prop && !prop->is_string)
        return -EILSEQ;
    const void *pointer = pset_prop_find(pset, propname, nval * sizeof(const char *));
    if (IS_ERR(pointer))
        return PTR_ERR(pointer);
    memcpy(strings, pointer, nval * sizeof(const char *));
    return 0;
}

// Every reader: this node first; a missing property is asked of the
// secondary node.
#define with_secondary(fwnode, expr)                                                          \
    ({                                                                                        \
        int __ret = (expr);                                                                   \
        if (__ret == -EINVAL && !IS_ERR_OR_NULL(fwnode) && !IS_ERR_OR_NULL((fwnode)->secondary)) { \
            fwnode = (fwnode)->secondary;                                                     \
            __ret = (expr);                                                                   \
        }                                                                                     \
        __ret;                                                                                \
    })

// -ENXIO marks a node that is not a property set, distinct from -EINVAL for a missing property.
static int node_read_array(struct fwnode_handle *fwnode, const char *propname, size_t elem, void *val, size_t nval)
{
    if (!is_pset_node(fwnode))
        return -ENXIO;
    return pset_prop_read_array(to_pset_node(fwnode), propname, elem, val, nval);
}

// True if either node has the property. A secondary that is not a property set counts as absent.
bool fwnode_property_present(struct fwnode_handle *fwnode, const char *propname)
{
    if (is_pset_node(fwnode) && pset_prop_get(to_pset_node(fwnode), propname))
        return true;
    if (!IS_ERR_OR_NULL(fwnode) && !IS_ERR_OR_NULL(fwnode->secondary))
        return is_pset_node(fwnode->secondary) && pset_prop_get(to_pset_node(fwnode->secondary), propname);
    return false;
}

int fwnode_property_read_u8_array(struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval)
{
    // Element sizes of 1, 2, 4 and 8 bytes give the u8 through u64 readers.
    return with_secondary(fwnode, node_read_array(fwnode, propname, 1, val, nval));
}

int fwnode_property_read_u16_array(struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval)
{
    return with_secondary(fwnode, node_read_array(fwnode, propname, 2, val, nval));
}

int fwnode_property_read_u32_array(struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval)
{
    return with_secondary(fwnode, node_read_array(fwnode, propname, 4, val, nval));
}

int fwnode_property_read_u64_array(struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval)
{
    return with_secondary(fwnode, node_read_array(fwnode, propname, 8, val, nval));
}

static int node_read_string_array(struct fwnode_handle *fwnode, const char *propname, const char **val,
                                  size_t nval)
{
    if (!is_pset_node(fwnode))
        return -ENXIO;
    return pset_prop_read_string_array(to_pset_node(fwnode), propname, val, nval);
}

int fwnode_property_read_string_array(struct fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval)
{
    return with_secondary(fwnode, node_read_string_array(fwnode, propname, val, nval));
}

static int node_read_string(struct fwnode_handle *fwnode, const char *propname, const char **val)
{
    if (!is_pset_node(fwnode))
        return -ENXIO;
    return pset_prop_read_string(to_pset_node(fwnode), propname, val);
}

int fwnode_property_read_string(struct fwnode_handle *fwnode, const char *propname, const char **val)
{
    return with_secondary(fwnode, node_read_string(fwnode, propname, val));
}

int fwnode_property_match_string(struct fwnode_handle *fwnode, const char *propname, const char *string)
{
    // Works in two passes: count the strings, then read them into a temporary array that is freed
    // before returning.
    int nval = fwnode_property_read_string_array(fwnode, propname, nullptr, 0);
    if (nval < 0)
        return nval;
    if (nval == 0)
        return -ENODATA;
    const char **values = (const char **)kcalloc(nval, sizeof(*values), GFP_KERNEL);
    if (!values)
        return -ENOMEM;
    int ret = fwnode_property_read_string_array(fwnode, propname, values, nval);
    if (ret >= 0) {
        // The result is the index of the matching string. No match, like an empty property, gives
        // -ENODATA.
        ret = match_string(values, nval, string);
        if (ret < 0)
            ret = -ENODATA;
    }
    kfree(values);
    return ret;
}

// Property sets are not reference counted; device_remove_properties frees them, so dropping a
// handle does nothing.
void fwnode_handle_put(struct fwnode_handle *) {}

// Readers start at the primary node and reach the set added by device_add_properties as its
// secondary.
static struct fwnode_handle *dev_fwnode(struct device *dev) { return dev->fwnode; }

bool device_property_present(struct device *dev, const char *propname)
{
    return fwnode_property_present(dev_fwnode(dev), propname);
}
int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval)
{
    return fwnode_property_read_u8_array(dev_fwnode(dev), propname, val, nval);
}
int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val, size_t nval)
{
    return fwnode_property_read_u16_array(dev_fwnode(dev), propname, val, nval);
}
int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval)
{
    return fwnode_property_read_u32_array(dev_fwnode(dev), propname, val, nval);
}
int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval)
{
    return fwnode_property_read_u64_array(dev_fwnode(dev), propname, val, nval);
}
int device_property_read_string_array(struct device *dev, const char *propname, const char **val, size_t nval)
{
    return fwnode_property_read_string_array(dev_fwnode(dev), propname, val, nval);
}
int device_property_read_string(struct device *dev, const char *propname, const char **val)
{
    return fwnode_property_read_string(dev_fwnode(dev), propname, val);
}
int device_property_match_string(struct device *dev, const char *propname, const char *string)
{
    return fwnode_property_match_string(dev_fwnode(dev), propname, string);
}

// ---- property sets ----

static void property_entry_free_data(const struct property_entry *p)
{
    // A string array owns each string and the pointer array, an inline string owns its copy, and
    // an inline number owns nothing. The name is freed in every case.
    if (p->is_array) {
        if (p->is_string && p->pointer.str) {
            size_t nval = p->length / sizeof(const char *);
            for (size_t i = 0; i < nval; i++)
                kfree(p->pointer.str[i]);
        }
        kfree(p->pointer.raw_data);
    } else if (p->is_string) {
        kfree(p->value.str);
    }
    kfree(p->name);
}

static int property_copy_string_array(struct property_entry *dst, const struct property_entry *src)
{
    // One pointer per string: a 16-byte array holds two strings where pointers are 8 bytes.
    size_t nval = src->length / sizeof(const char *);
    char **d = (char **)kcalloc(nval, sizeof(*d), GFP_KERNEL);
    if (!d)
        return -ENOMEM;
    for (size_t i = 0; i < nval; i++) {
        d[i] = kstrdup(src->pointer.str[i], GFP_KERNEL);
        // A null source string stays null. Only a failed copy of a real string unwinds the copies
        // already made.
        if (!d[i] && src->pointer.str[i]) {
            while (i--)
                kfree(d[i]);
            kfree(d);
            return -ENOMEM;
        }
    }
    dst->pointer.str = d;
    return 0;
}

static int property_entry_copy_data(struct property_entry *dst, const struct property_entry *src)
{
    if (src->is_array) {
        // A zero-length array is rejected with -ENODATA.
        if (!src->length)
            return -ENODATA;
        if (src->is_string) {
            int error = property_copy_string_array(dst, src);
            if (error)
                return error;
        } else {
            dst->pointer.raw_data = kmemdup(src->pointer.raw_data, src->length, GFP_KERNEL);
            if (!dst->pointer.raw_data)
                return -ENOMEM;
        }
    } else if (src->is_string) {
        dst->value.str = kstrdup(src->value.str, GFP_KERNEL);
        if (!dst->value.str && src->value.str)
            return -ENOMEM;
    } else {
        // Inline numbers are copied by value.
        dst->value.raw_data = src->value.raw_data;
    }
    dst->length = src->length;
    dst->is_array = src->is_array;
    dst->is_string = src->is_string;
    dst->name = kstrdup(src->name, GFP_KERNEL);
    // The name is copied last. If that fails, the data copied above is freed through
    // property_entry_free_data.
    if (!dst->name) {
        property_entry_free_data(dst);
        return -ENOMEM;
    }
    return 0;
}

static void pset_free_set(struct property_set *pset)
{
    if (!pset)
        return;
    // Stops at the first nameless entry, which the kcalloc in device_add_properties leaves zeroed.
    for (const struct property_entry *p = pset->properties; p && p->name; p++)
        property_entry_free_data(p);
    kfree(pset->properties);
    kfree(pset);
}

// Deep-copies a nameless-terminated property table into a new set and attaches it as the device's
// secondary node, so the caller's table need not outlive the call. A null table gives -EINVAL, and
// a failed copy frees everything built so far.
int device_add_properties(struct device *dev, const struct property_entry *properties)
{
    if (!properties)
        return -EINVAL;
    size_t n = 0;
    while (properties[n].name)
        n++;
    struct property_set *p = (struct property_set *)kzalloc(sizeof(*p), GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    // Allocates n + 1 entries; the zeroed extra one is the terminator that the readers and
    // pset_free_set stop at.
    p->properties = (struct property_entry *)kcalloc(n + 1, sizeof(struct property_entry), GFP_KERNEL);
    if (!p->properties) {
        kfree(p);
        return -ENOMEM;
    }
    for (size_t i = 0; i < n; i++) {
        int error = property_entry_copy_data(&p->properties[i], &properties[i]);
        if (error) {
            while (i--)
                property_entry_free_data(&p->properties[i]);
            kfree(p->properties);
            kfree(p);
            return error;
        }
    }
    p->fwnode.type = FWNODE_PDATA;
    set_secondary_fwnode(dev, &p->fwnode);
    return 0;
}

void device_remove_properties(struct device *dev)
{
    struct fwnode_handle *fwnode = dev_fwnode(dev);
    if (!fwnode)
        return;
    // The set may sit in either slot. It is unlinked from the device before being freed.
    struct property_set *pset = to_pset_node(fwnode);
    if (pset) {
        set_primary_fwnode(dev, nullptr);
    } else {
        pset = to_pset_node(fwnode->secondary);
        if (pset)
            set_secondary_fwnode(dev, nullptr);
    }
    pset_free_set(pset);
}

static bool valid_mac(const u8 *a)
{
    // Rejects multicast addresses (low bit of the first octet set) and the all-zero address.
    return !(a[0] & 1) && (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]);
}

static void *device_get_mac_addr(struct device *dev, const char *name, char *addr, int alen)
{
    int ret = device_property_read_u8_array(dev, name, (u8 *)addr, alen);
    // Only six-byte addresses are accepted, and a rejected candidate may still have overwritten
    // addr.
    if (ret == 0 && alen == 6 && valid_mac((const u8 *)addr))
        return addr;
    return nullptr;
}

void *device_get_mac_address(struct device *dev, char *addr, int alen)
{
    // The names are tried in this order, and the first valid address wins.
    static const char *const names[] = { "mac-address", "local-mac-address", "address" };
    for (const char *name : names) {
        void *res = device_get_mac_addr(dev, name, addr, alen);
        if (res)
            return res;
    }
    return nullptr;
}

// Each name's position is the value device_get_phy_mode returns, so the order must not change.
static const char *const phy_modes[] = {
    "", "mii", "gmii", "sgmii", "tbi", "rev-mii", "rmii", "rgmii", "rgmii-id",
    "rgmii-rxid", "rgmii-txid", "rtbi", "smii", "xgmii", "moca", "qsgmii", "trgmii",
};

int device_get_phy_mode(struct device *dev)
{
    const char *pm;
    // phy-connection-type is read only when phy-mode cannot be read.
    int err = device_property_read_string(dev, "phy-mode", &pm);
    if (err < 0)
        err = device_property_read_string(dev, "phy-connection-type", &pm);
    if (err < 0)
        return err;
    // Matching is case-insensitive: "RGMII" returns 7. A name not in the table gives -ENODEV.
    for (unsigned i = 0; i < ARRAY_SIZE(phy_modes); i++)
        if (pm && !strcasecmp(pm, phy_modes[i]))
            return i;
    return -ENODEV;
}

// Property sets have no child nodes, so child enumeration finds none, and DMA is reported
// unsupported.
unsigned int device_get_child_node_count(struct device *) { return 0; }
struct fwnode_handle *device_get_next_child_node(struct device *, struct fwnode_handle *) { return nullptr; }
struct fwnode_handle *device_get_named_child_node(struct device *, const char *) { return nullptr; }
bool device_dma_supported(struct device *) { return false; }
int device_get_dma_attr(struct device *) { return 0; }
}
