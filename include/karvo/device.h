/*
 * Declares the structures through which a device is tied to its parent, bus, driver and class, and
 * the functions that register, bind, look up and tear these down. A device embeds its kobject and
 * its own mutex, and drivers keep their per-device state in driver_data through the small inline
 * accessors. Bus, class and subsystem walks go through iterator structs that pair a klist iterator
 * with an optional device_type filter. Managed resources are keyed by a release callback and an
 * optional match function, so they can be found, removed or released again later. Some functions
 * are declared weak, so images built without the driver core still link, and their callers test
 * them before use.
 */
#pragma once
// The device model: devices, buses, drivers and classes, their sysfs
// files, managed resources and the device message prefix.
#include <karvo/compiler.h>
#include <karvo/completion.h>
#include <karvo/gfp.h>
#include <karvo/klist.h>
#include <karvo/kobject.h>
#include <karvo/list.h>
#include <karvo/mutex.h>
#include <karvo/notifier.h>
#include <karvo/printk.h>
#include <karvo/spinlock.h>
#include <karvo/types.h>

struct device;
struct device_private;
struct device_driver;
struct driver_private;
struct module;
struct class_;
struct subsys_private;
struct bus_type;
struct dma_map_ops;
struct dma_coherent_pool;
struct dev_pm_ops;
struct dev_pm_domain;
struct fwnode_handle;
struct property_entry;

// One sysfs file of a device. Both handlers receive the attribute itself as well as the device, so
// a single show or store routine can serve several files and tell them apart by attr. show writes
// the file's text into buf. store receives the count bytes the user wrote.
struct device_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

// attr comes first and is held by value, so a handler given the inner device_attribute pointer can
// step back to this wrapper with container_of and reach var.
struct dev_ext_attribute {
    struct device_attribute attr;
    void *var;
};

// Token pasting fixes the variable's name. For example, DEVICE_ATTR(id, 0444, id_show, NULL)
// defines dev_attr_id, and that is the name later passed to device_create_file or
// device_remove_file. The _RW, _RO and _WO forms below build the same name.
#define DEVICE_ATTR(_name, _mode, _show, _store) struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)

// Devices of one kind point at a shared device_type. Its groups, uevent, devnode, release and pm
// hooks therefore describe the kind as a whole, while struct device carries its own groups and
// release for the single device.
struct device_type {
    const char *name;
    const struct attribute_group **groups;
    int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
    char *(*devnode)(struct device *dev, umode_t *mode, uid_t *uid, gid_t *gid);
    void (*release)(struct device *dev);
    const struct dev_pm_ops *pm;
};

// Device link status of a device (its links' view of its driver).
enum dl_dev_state {
    // DL_DEV_NO_DRIVER is zero, so a zero-filled device starts out in the no-driver state. The
    // rest follow the order of a bind: probing, then bound, then unbinding on the way back down.
    DL_DEV_NO_DRIVER = 0,
    DL_DEV_PROBING,
    DL_DEV_DRIVER_BOUND,
    DL_DEV_UNBINDING,
};

// Two list heads, one for the device's suppliers and one for its consumers. status holds one of
// the dl_dev_state values above.
struct dev_links_info {
    struct list_head suppliers;
    struct list_head consumers;
    enum dl_dev_state status;
};

// The power record.  The sleep part keeps the device's place on the PM
// list; the runtime part comes with runtime power management.
struct wakeup_source;
// The flags are one-bit fields packed together. As the comments mark, in_dpm_list and entry change
// together under dpm_list_mtx, while no_pm_callbacks is covered by this record's own spinlock.
struct dev_pm_info {
    unsigned int can_wakeup : 1;
    unsigned int async_suspend : 1;
    unsigned int in_dpm_list : 1;     // guarded by dpm_list_mtx
    unsigned int is_prepared : 1;
    unsigned int is_suspended : 1;
    unsigned int is_noirq_suspended : 1;
    unsigned int is_late_suspended : 1;
    unsigned int early_init : 1;
    unsigned int direct_complete : 1;
    spinlock_t lock;
    struct list_head entry;           // on dpm_list; guarded by dpm_list_mtx
    struct completion completion;
    struct wakeup_source *wakeup;
    unsigned int wakeup_path : 1;
    unsigned int syscore : 1;
    unsigned int no_pm_callbacks : 1; // guarded by lock
    void *qos;
    atomic_t usage_count;
};

// Kinds of firmware node: only a property set carries properties.
enum fwnode_type {
    // Zero is the invalid kind, so a zero-filled handle reads as FWNODE_INVALID. The other two
    // values are fixed numbers with gaps between them, so compare against the names rather than
    // assuming they run in sequence.
    FWNODE_INVALID = 0,
    FWNODE_PDATA = 5,
    FWNODE_IRQCHIP = 6,
};

struct fwnode_handle {
    // A handle can point to one further handle. A device's firmware description can therefore be a
    // short chain, with set_primary_fwnode and set_secondary_fwnode acting on it through the
    // device.
    struct fwnode_handle *secondary;
    const struct fwnode_operations *ops;
    enum fwnode_type type;
};

// The central record. Bus, driver, class, PM state, DMA settings, firmware nodes and managed
// resources all hang off this one structure.
struct device {
    struct device *parent;
    struct device_private *p;
    // Embedded by value rather than pointed to, so kobj_to_dev can step back from this member to
    // the device around it.
    struct kobject kobj;
    const char *init_name;
    const struct device_type *type;
    // Taken and released only through device_lock and device_unlock in this header.
    struct mutex mutex;
    struct bus_type *bus;
    struct device_driver *driver;
    void *platform_data;
    // Read and written by dev_get_drvdata and dev_set_drvdata. Neither helper allocates or frees
    // what it points to.
    void *driver_data;
    struct dev_links_info links;
    struct dev_pm_info power;
    struct dev_pm_domain *pm_domain;
    // Held through a pointer, while coherent_dma_mask is stored in the device itself. The mask
    // behind this pointer must therefore live in storage of its own.
    u64 *dma_mask;
    u64 coherent_dma_mask;
    struct list_head dma_pools;        // guarded by pools_lock
    const struct dma_map_ops *dma_ops; // null: the architecture's
    struct dma_coherent_pool *coherent_pool;
    void *of_node;
    struct fwnode_handle *fwnode;
    dev_t devt;
    u32 id;
    spinlock_t devres_lock;
    // The managed resources that devres_add attaches to this device, next to devres_lock.
    struct list_head devres_head;
    struct klist_node knode_class;
    struct class_ *class_;
    const struct attribute_group **groups;
    void (*release)(struct device *dev);
    // Both are one-bit bool fields and share storage with each other.
    bool offline_disabled : 1;
    bool offline : 1;
};

// container_of subtracts the offset of kobj within struct device. The result is only meaningful
// for a kobject that is really embedded in a device. Any other kobject yields a pointer into
// unrelated memory.
static inline struct device *kobj_to_dev(struct kobject *kobj)
{
    return container_of(kobj, struct device, kobj);
}

// Returns exactly the pointer last given to dev_set_drvdata, with no locking and no reference
// taken.
static inline void *dev_get_drvdata(const struct device *dev)
{
    return dev->driver_data;
}

// A plain store. A second call overwrites the first pointer without freeing it.
static inline void dev_set_drvdata(struct device *dev, void *data)
{
    dev->driver_data = data;
}

// Only reads platform_data. Nothing in this header sets it, so it stays whatever the device's
// creator put there.
static inline void *dev_get_platdata(const struct device *dev)
{
    return dev->platform_data;
}

// The annotation keeps the thread-safety checker from flagging a function that returns with the
// mutex still held. Each call must be matched by device_unlock on the same device.
static inline void device_lock(struct device *dev) __no_thread_safety_analysis
{
    mutex_lock(&dev->mutex);
}

// Releases the mutex taken by device_lock. It carries the same annotation for the same reason: the
// checker cannot see the pairing across the two functions.
static inline void device_unlock(struct device *dev) __no_thread_safety_analysis
{
    mutex_unlock(&dev->mutex);
}

// ---- buses ------------------------------------------------------------------

enum bus_notify_event {
    // Numbering starts at 1, so zero never names an event. The pairs run in life-cycle order: ADD
    // before DEL and REMOVED, BIND before BOUND, and UNBIND before UNBOUND.
    BUS_NOTIFY_ADD_DEVICE = 1,
    BUS_NOTIFY_DEL_DEVICE = 2,
    BUS_NOTIFY_REMOVED_DEVICE = 3,
    BUS_NOTIFY_BIND_DRIVER = 4,
    BUS_NOTIFY_BOUND_DRIVER = 5,
    BUS_NOTIFY_UNBIND_DRIVER = 6,
    BUS_NOTIFY_UNBOUND_DRIVER = 7,
    BUS_NOTIFY_DRIVER_NOT_BOUND = 8,
};

// Wraps the event code in a struct so the suspend callbacks below take it by value under a type of
// its own, not as a bare int.
struct pm_message {
    int event;
};

// Callbacks set per bus. match decides whether a driver fits a device, and probe and remove here
// sit beside the driver's own probe and remove in device_driver.
struct bus_type {
    const char *name;
    const char *dev_name;
    struct device *dev_root;
    struct device_attribute *dev_attrs;
    const struct attribute_group **bus_groups;
    const struct attribute_group **dev_groups;
    const struct attribute_group **drv_groups;
    int (*match)(struct device *dev, struct device_driver *drv);
    int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
    int (*probe)(struct device *dev);
    int (*remove)(struct device *dev);
    void (*shutdown)(struct device *dev);
    int (*online)(struct device *dev);
    int (*offline)(struct device *dev);
    int (*suspend)(struct device *dev, struct pm_message state);
    int (*resume)(struct device *dev);
    const struct dev_pm_ops *pm;
    const void *iommu_ops;
    struct subsys_private *p;
};

// Unlike device_attribute, these handlers are not passed the attribute. Each bus file therefore
// needs its own show and store pair.
struct bus_attribute {
    struct attribute attr;
    ssize_t (*show)(struct bus_type *bus, char *buf);
    ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};

// node links the interface into the subsystem named by subsys. add_dev and remove_dev are called
// for single devices with the interface passed back, so one routine can serve several interfaces.
struct subsys_interface {
    const char *name;
    struct bus_type *subsys;
    struct list_head node;
    int (*add_dev)(struct device *dev, struct subsys_interface *sif);
    void (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};

// Pairs a klist iterator with a device_type filter. It is driven through subsys_dev_iter_init,
// subsys_dev_iter_next and subsys_dev_iter_exit.
struct subsys_dev_iter {
    struct klist_iter ki;
    const struct device_type *type;
};

// ---- drivers ----------------------------------------------------------------

// Where device_move leaves a moved device in the device lists.
enum dpm_order {
    // device_move takes this as a plain int, so pass one of these names.
    DPM_ORDER_NONE,
    DPM_ORDER_DEV_AFTER_PARENT,
    DPM_ORDER_PARENT_BEFORE_DEV,
    DPM_ORDER_DEV_LAST,
};

enum probe_type {
    // The default strategy is zero, so a zero-filled driver gets the default probe type.
    PROBE_DEFAULT_STRATEGY,
    PROBE_PREFER_ASYNCHRONOUS,
    PROBE_FORCE_SYNCHRONOUS,
};

// A driver's own callbacks and match tables. bus names the bus it registers on, and p holds its
// private part.
struct device_driver {
    const char *name;
    struct bus_type *bus;
    struct module *owner;
    const char *mod_name;
    bool suppress_bind_attrs;
    enum probe_type probe_type;
    const void *of_match_table;
    const void *acpi_match_table;
    int (*probe)(struct device *dev);
    int (*remove)(struct device *dev);
    void (*shutdown)(struct device *dev);
    int (*suspend)(struct device *dev, struct pm_message state);
    int (*resume)(struct device *dev);
    const struct attribute_group **groups;
    const struct dev_pm_ops *pm;
    struct driver_private *p;
};

// As with bus_attribute, the handlers get only the driver, not the attribute.
struct driver_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device_driver *driver, char *buf);
    ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};

// ---- classes ----------------------------------------------------------------

struct class_ {
    const char *name;
    struct module *owner;
    const struct attribute_group **class_groups;
    const struct attribute_group **dev_groups;
    struct kobject *dev_kobj;
    int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
    char *(*devnode)(struct device *dev, umode_t *mode);
    void (*class_release)(struct class_ *cls);
    void (*dev_release)(struct device *dev);
    const struct kobj_ns_type_operations *ns_type;
    const void *(*namespace_)(struct device *dev);
    const struct dev_pm_ops *pm;
    struct subsys_private *p;
};

// node links the interface into a list, and class_ names the class it watches. add_dev and
// remove_dev are passed the interface back.
struct class_interface {
    struct list_head node;
    struct class_ *class_;
    int (*add_dev)(struct device *dev, struct class_interface *intf);
    void (*remove_dev)(struct device *dev, struct class_interface *intf);
};

// The class counterpart of subsys_dev_iter, with the same klist iterator and type filter.
struct class_dev_iter {
    struct klist_iter ki;
    const struct device_type *type;
};

// ---- managed resources -------------------------------------------------------

typedef void (*dr_release_t)(struct device *dev, void *res);
// Called with the match_data given to devres_find, devres_remove, devres_release and the like, so
// callers can pick one resource among several sharing a release routine.
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

extern "C" {
// Shared registry objects and hooks, given C linkage so other translation units can use them.
extern struct kset *devices_kset;
extern struct kobject *dev_kobj;
extern struct kobject *sysfs_dev_char_kobj;
extern struct kobject *sysfs_dev_block_kobj;
extern int (*platform_notify)(struct device *dev);
extern int (*platform_notify_remove)(struct device *dev);
extern long sysfs_deprecated;
extern struct device_attribute dev_attr_uevent;
extern struct device_attribute dev_attr_dev;
extern struct device_attribute dev_attr_online;
}

__BEGIN_DECLS
// Weak for the images that carry allocators and DMA pools without the
// driver core; they test these before calling.
int device_create_file(struct device *dev, const struct device_attribute *attr) __weak;
void device_remove_file(struct device *dev, const struct device_attribute *attr) __weak;
__printf(2, 3) void dev_err(const struct device *dev, const char *fmt, ...) __weak;
// The name argument is filled by the devres_alloc and devres_alloc_node macros with the release
// function's name as a string. For example, devres_alloc(my_release, 16, gfp) passes "my_release"
// and a nid of -1.
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char *name) __weak;
void devres_add(struct device *dev, void *res) __weak;
void devres_free(void *res) __weak;
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) __weak;
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data) __weak;
// The device's name: its init name when set, else its kobject's.
const char *dev_name(const struct device *dev) __weak;

// Devices.
void device_initialize(struct device *dev);
// nodiscard because a failed add leaves the device unregistered, and the caller has to see that.
[[nodiscard]] int device_add(struct device *dev);
[[nodiscard]] int device_register(struct device *dev);
void device_del(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
__printf(2, 3) int dev_set_name(struct device *dev, const char *name, ...);
int device_rename(struct device *dev, const char *new_name);
int device_move(struct device *dev, struct device *new_parent, int dpm_order);
// Calls fn for each child and hands data through unchanged. The reverse variant below walks the
// children in the opposite order.
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *parent, void *data, int (*match)(struct device *dev, void *data));
// The format is the fifth argument and its values follow from the sixth on. device_create_vargs
// takes the same fields with a va_list, which its __printf(5, 0) marks as checked format only.
struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __printf(5, 6);
struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                   const char *fmt, va_list vargs) __printf(5, 0);
struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt, void *drvdata,
                                         const struct attribute_group **groups, const char *fmt, ...)
    __printf(6, 7);
void device_destroy(struct class_ *cls, dev_t devt);
// root_device_register reaches this with a nullptr owner.
struct device *__root_device_register(const char *name, struct module *owner);
void root_device_unregister(struct device *root);
int device_online(struct device *dev);
int device_offline(struct device *dev);
void lock_device_hotplug(void);
void unlock_device_hotplug(void);
int lock_device_hotplug_sysfs(void);
void device_shutdown(void);
void set_primary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);
struct kobject *virtual_device_parent(struct device *dev);
void devices_kset_move_last(struct device *dev);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
int device_private_init(struct device *dev);
void driver_init(void);

// Attributes, events and messages.
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
const char *dev_driver_string(const struct device *dev);
__printf(3, 4) void dev_printk(const char *level, const struct device *dev, const char *fmt, ...);
__printf(3, 4) int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...);
__printf(3, 0) int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args);
__printf(2, 3) void dev_emerg(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void dev_alert(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void dev_crit(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void dev_warn(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void dev_notice(const struct device *dev, const char *fmt, ...);
__printf(2, 3) void _dev_info(const struct device *dev, const char *fmt, ...);
// tmp is an out parameter alongside the returned name, together with the mode, uid and gid
// pointers.
const char *device_get_devnode(struct device *dev, umode_t *mode, uid_t *uid, gid_t *gid, const char **tmp);

// Buses.
[[nodiscard]] int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
int subsys_system_register(struct bus_type *subsys, const struct attribute_group **groups);
int subsys_virtual_register(struct bus_type *subsys, const struct attribute_group **groups);
int bus_add_device(struct device *dev);
void bus_probe_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
int bus_create_file(struct bus_type *bus, struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr);
int bus_register_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(struct bus_type *bus, struct notifier_block *nb);
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data, int (*fn)(struct device *dev, void *data));
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
                     int (*fn)(struct device_driver *drv, void *data));
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
                               int (*match)(struct device *dev, void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start, const char *name);
struct device *subsys_find_device_by_id(struct bus_type *bus, unsigned int id, struct device *hint);
void subsys_dev_iter_init(struct subsys_dev_iter *iter, struct bus_type *subsys, struct device *start,
                          const struct device_type *type);
struct device *subsys_dev_iter_next(struct subsys_dev_iter *iter);
void subsys_dev_iter_exit(struct subsys_dev_iter *iter);
int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);
int bus_rescan_devices(struct bus_type *bus);
int device_reprobe(struct device *dev);
struct kset *bus_get_kset(struct bus_type *bus);
struct klist *bus_get_device_klist(struct bus_type *bus);

// Drivers and binding.
[[nodiscard]] int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *driver_find(const char *name, struct bus_type *bus);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
                           int (*fn)(struct device *dev, void *data));
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
                                  int (*match)(struct device *dev, void *data));
int driver_create_file(struct device_driver *driver, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *driver, const struct driver_attribute *attr);
int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_remove_groups(struct device_driver *drv, const struct attribute_group **groups);
int device_attach(struct device *dev);
void device_initial_probe(struct device *dev);
[[nodiscard]] int driver_attach(struct device_driver *drv);
int driver_probe_device(struct device_driver *drv, struct device *dev);
[[nodiscard]] int device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
void device_release_driver_internal(struct device *dev, struct device_driver *drv, struct device *parent);
void driver_detach(struct device_driver *drv);
bool device_is_bound(struct device *dev);
int driver_probe_done(void);
void wait_for_device_probe(void);
void device_block_probing(void);
void device_unblock_probing(void);
void driver_deferred_probe_del(struct device *dev);
void driver_deferred_probe_add(struct device *dev);
bool driver_allows_async_probing(struct device_driver *drv);
void module_add_driver(struct module *mod, struct device_driver *drv);
void module_remove_driver(struct device_driver *drv);
int deferred_probe_initcall(void);

// Classes.
[[nodiscard]] int __class_register(struct class_ *cls, struct lock_class_key *key);
void class_unregister(struct class_ *cls);
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
                                 int (*match)(struct device *dev, const void *data));
void class_dev_iter_init(struct class_dev_iter *iter, struct class_ *cls, struct device *start,
                         const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);
struct kset *class_glue_kset(struct class_ *cls);

// Managed resources.
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(struct device *dev, void *res, void *data), void *data);
void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
void devres_remove_group(struct device *dev, void *id);
int devres_release_group(struct device *dev, void *id);
int devres_release_all(struct device *dev);
// devm_kzalloc below is this call with zeroing requested.
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
void devm_kfree(struct device *dev, void *p);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp);
__printf(3, 0) char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap);
__printf(3, 4) char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...);
unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order);
void devm_free_pages(struct device *dev, unsigned long addr);
int devm_add_action(struct device *dev, void (*action)(void *), void *data);
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);
struct resource;
int devm_request_resource(struct device *dev, struct resource *root, struct resource *new_res);
void devm_release_resource(struct device *dev, struct resource *new_res);
// Weak for the managed register windows of the library, which test them.
struct resource *__devm_request_region(struct device *dev, struct resource *parent, resource_size_t start,
                                       resource_size_t n, const char *name) __weak;
void __devm_release_region(struct device *dev, struct resource *parent, resource_size_t start,
                           resource_size_t n) __weak;
// Closes the declarations opened by __BEGIN_DECLS.
__END_DECLS

#define devres_alloc_node(release, size, gfp, nid) __devres_alloc_node(release, size, gfp, nid, #release)
#define devres_alloc(release, size, gfp) __devres_alloc_node(release, size, gfp, -1, #release)
#define class_register(cls) __class_register((cls), nullptr)
#define dev_info _dev_info
#define root_device_register(name) __root_device_register(name, nullptr)

static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
    // ORs __GFP_ZERO into the caller's flags. For example, gfp of GFP_KERNEL becomes GFP_KERNEL |
    // __GFP_ZERO, so the memory comes back zeroed, and everything else goes as with devm_kmalloc.
    return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}

static inline const char *dev_bus_name(const struct device *dev)
{
    // Yields nullptr for a device with no bus. Callers that print the result must handle that case
    // themselves.
    return dev->bus ? dev->bus->name : nullptr;
}
