#pragma once
// Wheel timers counted in jiffies.  Only what the library uses so far is
// declared here; the wheel itself belongs to the timer code.
#include <karvo/compiler.h>
#include <karvo/list_types.h>
#include <karvo/types.h>

struct lock_class_key;

struct timer_list {
    // The bucket chain; a NULL back-link means the timer is not pending.
    struct hlist_node links;
    unsigned long expires;          // absolute, in jiffies
    void (*function)(unsigned long data);
    unsigned long data;
    u32 flags;                      // wheel CPU in bits 0-17, then state and bucket
};

__BEGIN_DECLS
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name,
                    struct lock_class_key *key);
int mod_timer(struct timer_list *timer, unsigned long expires);
void add_timer(struct timer_list *timer);
int del_timer(struct timer_list *timer);
__END_DECLS
