/*
 * Describes device properties as tables of property_entry rows that board code builds with the
 * macros below, and the calls drivers use to read them by name. Each property is reached either
 * through its device or through a firmware node handle, and the two families of readers take the
 * same arguments. A row keeps an array behind a pointer or a single value inline, and is_array
 * picks which. device_property_read_u32 reads one value through the array reader.
 */
#pragma once
// Device properties: named values that board code attaches to a device as
// a property set, read by drivers through one interface.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct device;
struct fwnode_handle;

// The element kinds a property can hold; DEV_PROP_MAX is their count, not a kind.
enum dev_prop_type {
    DEV_PROP_U8,
    DEV_PROP_U16,
    DEV_PROP_U32,
    DEV_PROP_U64,
    DEV_PROP_STRING,
    DEV_PROP_MAX,
};

// One row of a property table; a table ends with a row without a name.
struct property_entry {
    const char *name;
    // Size in bytes of the whole value: for an array row, the full array (three u32 give 12); for
    // an inline integer, the size of its type.
    size_t length;
    bool is_array;
    bool is_string;
    // When is_array is true the data sits behind `pointer`, otherwise inline in `value`; is_string
    // then picks the str member of either.
    union {
        union {
            const void *raw_data;
            const u8 *u8_data;
            const u16 *u16_data;
            const u32 *u32_data;
            const u64 *u64_data;
            const char *const *str;
        } pointer;
        union {
            unsigned long long raw_data;
            u8 u8_data;
            u16 u16_data;
            u32 u32_data;
            u64 u64_data;
            const char *str;
        } value;
    };
};

// _val_ must be an array object, not a pointer, so that sizeof gives its full size: a u8 array of
// 6 gives length 6.
#define PROPERTY_ENTRY_INTEGER_ARRAY(_name_, _type_, _val_) \
    { .name = _name_, .length = sizeof(_val_), .is_array = true, .is_string = false, .pointer = { .raw_data = _val_ } }
#define PROPERTY_ENTRY_U8_ARRAY(_name_, _val_) PROPERTY_ENTRY_INTEGER_ARRAY(_name_, u8, _val_)
#define PROPERTY_ENTRY_U32_ARRAY(_name_, _val_) PROPERTY_ENTRY_INTEGER_ARRAY(_name_, u32, _val_)
#define PROPERTY_ENTRY_STRING_ARRAY(_name_, _val_) \
    { .name = _name_, .length = sizeof(_val_), .is_array = true, .is_string = true, .pointer = { .str = _val_ } }
// The integer is stored through raw_data, the widest member, and length is the size of _type_, so
// a u32 row gets length 4.
#define PROPERTY_ENTRY_INTEGER(_name_, _type_, _val_) \
    { .name = _name_, .length = sizeof(_type_), .is_array = false, .is_string = false, .value = { .raw_data = (_val_) } }
#define PROPERTY_ENTRY_U32(_name_, _val_) PROPERTY_ENTRY_INTEGER(_name_, u32, _val_)
// With a string literal, sizeof counts the terminating NUL, so "abc" gives length 4.
#define PROPERTY_ENTRY_STRING(_name_, _val_)                                                     \
    { .name = _name_, .length = sizeof(_val_), .is_array = false, .is_string = true,             \
      .value = { .str = _val_ } }

__BEGIN_DECLS
bool device_property_present(struct device *dev, const char *propname);
int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval);
int device_property_read_u16_array(struct device *dev, const char *propname, u16 *val, size_t nval);
int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval);
int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval);
int device_property_read_string_array(struct device *dev, const char *propname, const char **val, size_t nval);
int device_property_read_string(struct device *dev, const char *propname, const char **val);
int device_property_match_string(struct device *dev, const char *propname, const char *string);

bool fwnode_property_present(struct fwnode_handle *fwnode, const char *propname);
int fwnode_property_read_u8_array(struct fwnode_handle *fwnode, const char *propname, u8 *val, size_t nval);
int fwnode_property_read_u16_array(struct fwnode_handle *fwnode, const char *propname, u16 *val, size_t nval);
int fwnode_property_read_u32_array(struct fwnode_handle *fwnode, const char *propname, u32 *val, size_t nval);
int fwnode_property_read_u64_array(struct fwnode_handle *fwnode, const char *propname, u64 *val, size_t nval);
int fwnode_property_read_string_array(struct fwnode_handle *fwnode, const char *propname, const char **val,
                                      size_t nval);
int fwnode_property_read_string(struct fwnode_handle *fwnode, const char *propname, const char **val);
int fwnode_property_match_string(struct fwnode_handle *fwnode, const char *propname, const char *string);
void fwnode_handle_put(struct fwnode_handle *fwnode);

// A table passed here must end with a row whose name is null.
int device_add_properties(struct device *dev, const struct property_entry *properties);
void device_remove_properties(struct device *dev);
void *device_get_mac_address(struct device *dev, char *addr, int alen);
int device_get_phy_mode(struct device *dev);
unsigned int device_get_child_node_count(struct device *dev);
struct fwnode_handle *device_get_next_child_node(struct device *dev, struct fwnode_handle *child);
struct fwnode_handle *device_get_named_child_node(struct device *dev, const char *childname);
bool device_dma_supported(struct device *dev);
int device_get_dma_attr(struct device *dev);
__END_DECLS

static inline int device_property_read_u32(struct device *dev, const char *propname, u32 *val)
{
    // Reads exactly one element, so it returns what the array reader returns for nval of 1.
    return device_property_read_u32_array(dev, propname, val, 1);
}
