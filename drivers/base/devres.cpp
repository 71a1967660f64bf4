// Managed device resources: records released newest first when a probe
// fails, the driver unbinds or the device goes, with groups that release
// or keep a stretch of the list as one unit.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/gfp.h>
#include <karvo/mm.h>
#include <karvo/slab.h>
#include <karvo/sprintf.h>
#include <karvo/string.h>

#include "base.h"

namespace {

// Each managed resource is a record with a list node, a release function and a payload; callers
// hold the payload pointer and res_to_dr steps back to the header. Records join dev->devres_head
// in the order added, under devres_lock, and lookups scan newest first, matching on the release
// function and an optional match callback. A group is a pair of marker nodes whose release
// functions, the empty group_open_release and group_close_release, are recognized by address.
// release_nodes detaches a range of the list under the lock, then unlocks and runs the release
// functions in reverse of the order collected, freeing each record.
struct devres_node {
    struct list_head entry;
    // Also serves as the record's type tag for find_dr and node_to_group.
    dr_release_t release;
};

struct devres {
    struct devres_node node;
    // The payload, aligned for 64-bit values.
    unsigned long long data[];
};

struct devres_group {
    // node[0] marks where the group opens and node[1] where it closes; node[1] is off the list
    // while the group is open.
    struct devres_node node[2];
    void *id;
    // Scratch count used only inside remove_nodes.
    int color;
};

// Valid only for pointers returned by __devres_alloc_node or devm_kmalloc.
struct devres *res_to_dr(void *res)
{
    return (struct devres *)((char *)res - __builtin_offsetof(struct devres, data));
}

void group_open_release(struct device *, void *) {}
void group_close_release(struct device *, void *) {}

// Null for any ordinary resource record.
struct devres_group *node_to_group(struct devres_node *node)
{
    if (node->release == &group_open_release)
        return container_of(node, struct devres_group, node[0]);
    if (node->release == &group_close_release)
        return container_of(node, struct devres_group, node[1]);
    return nullptr;
}

void add_dr(struct device *dev, struct devres_node *node)
{
    // A node already on a list would corrupt it; callers hold devres_lock.
    BUG_ON(!list_empty(&node->entry));
    list_add_tail(&node->entry, &dev->devres_head);
}

struct devres *find_dr(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    // Newest first, so among duplicates the latest added wins.
    for (struct devres_node *node : list_entries_safe_reverse(&dev->devres_head, &devres_node::entry)) {
        auto *dr = container_of(node, struct devres, node);
        if (node->release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        return dr;
    }
    return nullptr;
}

int remove_nodes(struct device *dev, struct list_head *first, struct list_head *end, struct list_head *todo)
{
    int cnt = 0, nr_groups = 0;
    struct list_head *cur = first;
    while (cur != end) {
        struct devres_node *node = list_entry(cur, struct devres_node, entry);
        cur = cur->next;
        struct devres_group *grp = node_to_group(node);
        if (grp) {
            grp->color = 0;
            nr_groups++;
        } else {
            // If first itself moved, the second pass must start from the next node still on the
            // list.
            if (&node->entry == first)
                first = first->next;
            list_move_tail(&node->entry, todo);
            cnt++;
        }
    }
    if (!nr_groups)
        return cnt;

    cur = first;
    while (cur != end) {
        struct devres_node *node = list_entry(cur, struct devres_node, entry);
        cur = cur->next;
        struct devres_group *grp = node_to_group(node);
        BUG_ON(!grp || list_empty(&grp->node[0].entry));
        grp->color++;
        if (list_empty(&grp->node[1].entry))
            grp->color++;
        BUG_ON(grp->color <= 0 || grp->color > 2);
        if (grp->color == 2) {
            list_move_tail(&grp->node[0].entry, todo);
            list_del_init(&grp->node[1].entry);
        }
    }
    return cnt;
}

// Entered with devres_lock held and its saved flags in flags; returns with the lock released.
int release_nodes(struct device *dev, struct list_head *first, struct list_head *end, unsigned long flags)
    __no_thread_safety_analysis
{
    LIST_HEAD(todo);
    int cnt = remove_nodes(dev, first, end, &todo);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    for (struct devres_node *node : list_entries_safe_reverse(&todo, &devres_node::entry)) {
        auto *dr = container_of(node, struct devres, node);
        // For a group this calls the empty open release, and kfree frees the group, whose node[0]
        // sits at offset zero just as a record's node does.
        node->release(dev, dr->data);
        kfree(dr);
    }
    return cnt;
}

// With an id, the newest open marker with that id; without one, the newest group still open.
struct devres_group *find_group(struct device *dev, void *id)
{
    for (struct devres_node *node : list_entries_safe_reverse(&dev->devres_head, &devres_node::entry)) {
        if (node->release != &group_open_release)
            continue;
        auto *grp = container_of(node, struct devres_group, node[0]);
        if (id) {
            if (grp->id == id)
                return grp;
        } else if (list_empty(&grp->node[1].entry)) {
            return grp;
        }
    }
    return nullptr;
}

// Nothing to undo: release_nodes frees the memory itself.
void devm_kmalloc_release(struct device *, void *) {}

int devm_kmalloc_match(struct device *, void *res, void *data)
{
    return res == data;
}

struct pages_devres {
    unsigned long addr;
    unsigned int order;
};

void devm_pages_release(struct device *, void *res)
{
    auto *devres = (struct pages_devres *)res;
    free_pages(devres->addr, devres->order);
}

int devm_pages_match(struct device *, void *res, void *p)
{
    // Only the address is compared, so the key's order is not needed.
    return ((struct pages_devres *)res)->addr == ((struct pages_devres *)p)->addr;
}

struct action_devres {
    void *data;
    void (*action)(void *);
};

void devm_action_release(struct device *, void *res)
{
    auto *devres = (struct action_devres *)res;
    devres->action(devres->data);
}

int devm_action_match(struct device *, void *res, void *p)
{
    auto *devres = (struct action_devres *)res;
    auto *target = (struct action_devres *)p;
    return devres->action == target->action && devres->data == target->data;
}

} // namespace

extern "C" {

void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int, const char *)
{
    // Zeroed, so a fresh payload starts empty; the last two parameters are unused.
    auto *dr = (struct devres *)kmalloc(sizeof(struct devres) + size, gfp | __GFP_ZERO);
    if (!dr)
        return nullptr;
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = release;
    return dr->data;
}

// Only for records not on any device's list; null is accepted.
void devres_free(void *res)
{
    if (res) {
        auto *dr = res_to_dr(res);
        BUG_ON(!list_empty(&dr->node.entry));
        kfree(dr);
    }
}

void devres_add(struct device *dev, void *res)
{
    auto *dr = res_to_dr(res);
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    add_dr(dev, &dr->node);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres *dr = find_dr(dev, release, match, match_data);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

// Returns an existing record matching new_res's release function and match, freeing new_res;
// otherwise adds new_res and returns it.
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data)
{
    auto *new_dr = res_to_dr(new_res);
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres *dr = find_dr(dev, new_dr->node.release, match, match_data);
    if (!dr) {
        add_dr(dev, &new_dr->node);
        dr = new_dr;
        new_res = nullptr;
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    devres_free(new_res);
    return dr->data;
}

// Unlinks the record without releasing it; the caller then owns it.
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres *dr = find_dr(dev, release, match, match_data);
    if (dr)
        list_del_init(&dr->node.entry);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return dr ? dr->data : nullptr;
}

// Frees the record without calling its release function; -ENOENT when none matches.
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    devres_free(res);
    return 0;
}

int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
    void *res = devres_remove(dev, release, match, match_data);
    if (!res)
        return -ENOENT;
    release(dev, res);
    devres_free(res);
    return 0;
}

// fn runs under devres_lock with interrupts off, newest record first.
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
                         void (*fn)(struct device *, void *, void *), void *data)
{
    if (!fn)
        return;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    for (struct devres_node *node : list_entries_safe_reverse(&dev->devres_head, &devres_node::entry)) {
        auto *dr = container_of(node, struct devres, node);
        if (node->release != release)
            continue;
        if (match && !match(dev, dr->data, match_data))
            continue;
        fn(dev, dr->data, data);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

int devres_release_all(struct device *dev) __no_thread_safety_analysis
{
    // A null next means the list head was never initialized.
    if (WARN_ON(dev->devres_head.next == nullptr))
        return -ENODEV;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    return release_nodes(dev, dev->devres_head.next, &dev->devres_head, flags);
}

void *devres_open_group(struct device *dev, void *id, gfp_t gfp)
{
    // Not zeroed, but every field is set below.
    auto *grp = (struct devres_group *)kmalloc(sizeof(struct devres_group), gfp);
    if (!grp)
        return nullptr;
    grp->node[0].release = &group_open_release;
    grp->node[1].release = &group_close_release;
    INIT_LIST_HEAD(&grp->node[0].entry);
    INIT_LIST_HEAD(&grp->node[1].entry);
    // Without an id the group's own address serves as its id, which is what the call returns.
    grp->id = id ? id : grp;
    grp->color = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    add_dr(dev, &grp->node[0]);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    return grp->id;
}

void devres_close_group(struct device *dev, void *id)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres_group *grp = find_group(dev, id);
    // The close marker goes at the list end, so the group covers everything added since it opened.
    if (grp)
        add_dr(dev, &grp->node[1]);
    else
        WARN_ON(1);
    spin_unlock_irqrestore(&dev->devres_lock, flags);
}

// Drops only the markers; resources inside stay on the device and are released with it or with an
// enclosing group.
void devres_remove_group(struct device *dev, void *id)
{
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres_group *grp = find_group(dev, id);
    if (grp) {
        list_del_init(&grp->node[0].entry);
        list_del_init(&grp->node[1].entry);
    }
    spin_unlock_irqrestore(&dev->devres_lock, flags);
    if (grp)
        kfree(grp);
    else
        WARN_ON(1);
}

int devres_release_group(struct device *dev, void *id) __no_thread_safety_analysis
{
    int cnt = 0;
    unsigned long flags;
    spin_lock_irqsave(&dev->devres_lock, flags);
    struct devres_group *grp = find_group(dev, id);
    if (grp) {
        struct list_head *first = &grp->node[0].entry;
        struct list_head *end = &dev->devres_head;
        // Closed: release up to and including the close marker; open: through the end of the list.
        // E.g. [A, open, B, close, C] releases B and the group, leaving A and C.
        if (!list_empty(&grp->node[1].entry))
            end = grp->node[1].entry.next;
        cnt = release_nodes(dev, first, end, flags);
    } else {
        WARN_ON(1);
        spin_unlock_irqrestore(&dev->devres_lock, flags);
    }
    return cnt;
}

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
    auto *dr = (struct devres *)kmalloc(sizeof(struct devres) + size, gfp);
    if (!dr)
        return nullptr;
    // Only the header is cleared; the payload is zeroed only if gfp asks for it.
    memset(&dr->node, 0, sizeof(dr->node));
    INIT_LIST_HEAD(&dr->node.entry);
    dr->node.release = devm_kmalloc_release;
    devres_add(dev, dr->data);
    return dr->data;
}

void devm_kfree(struct device *dev, void *p)
{
    int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p);
    // Warns when p is not managed memory of dev.
    WARN_ON(rc);
}

char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
    if (!s)
        return nullptr;
    size_t size = strlen(s) + 1;
    auto *buf = (char *)devm_kmalloc(dev, size, gfp);
    if (buf)
        memcpy(buf, s, size);
    return buf;
}

void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp)
{
    void *p = devm_kmalloc(dev, len, gfp);
    if (p)
        memcpy(p, src, len);
    return p;
}

char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap)
{
    va_list aq;
    va_copy(aq, ap);
    // Measuring uses a copy because a va_list is consumed; e.g. "dev%d" with 7 gives 4, so 5 bytes
    // are allocated to hold the terminator.
    int len = vsnprintf(nullptr, 0, fmt, aq);
    va_end(aq);
    auto *p = (char *)devm_kmalloc(dev, (size_t)len + 1, gfp);
    if (!p)
        return nullptr;
    vsnprintf(p, (size_t)len + 1, fmt, ap);
    return p;
}

char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *p = devm_kvasprintf(dev, gfp, fmt, ap);
    va_end(ap);
    return p;
}

unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp_mask, unsigned int order)
{
    unsigned long addr = __get_free_pages(gfp_mask, order);
    if (!addr)
        return 0;
    // The record is allocated with GFP_KERNEL whatever gfp_mask was; if that fails the pages are
    // freed and 0 returned.
    auto *devres = (struct pages_devres *)devres_alloc(devm_pages_release, sizeof(struct pages_devres), GFP_KERNEL);
    if (!devres) {
        free_pages(addr, order);
        return 0;
    }
    devres->addr = addr;
    devres->order = order;
    devres_add(dev, devres);
    return addr;
}

void devm_free_pages(struct device *dev, unsigned long addr)
{
    // The order is a placeholder: the match ignores it and the release uses the stored order.
    struct pages_devres devres = { .addr = addr, .order = 0 };
    WARN_ON(devres_release(dev, devm_pages_release, devm_pages_match, &devres));
}

int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
    auto *devres = (struct action_devres *)devres_alloc(devm_action_release, sizeof(struct action_devres), GFP_KERNEL);
    if (!devres)
        return -ENOMEM;
    devres->data = data;
    devres->action = action;
    devres_add(dev, devres);
    return 0;
}

void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
    struct action_devres devres = { .data = data, .action = action };
    // Removes the record without running the action.
    WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &devres));
}

} // extern "C"
