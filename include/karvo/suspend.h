#pragma once
// Hibernation and suspend as the page allocator meets them.  Weak until
// power management is linked in.
#include <karvo/compiler.h>
#include <karvo/mutex.h>

struct page;

__BEGIN_DECLS
// Marks hibernation keeps on page frames.
void swsusp_set_page_free(struct page *page) __weak;
void swsusp_unset_page_free(struct page *page) __weak;
int swsusp_page_is_forbidden(struct page *page) __weak;
// Held across a system sleep transition.
extern struct mutex pm_mutex __weak;
__END_DECLS

static inline bool pm_mutex_held(void)
{
    return &pm_mutex && atomic_read(&pm_mutex.owner) != 0;
}
