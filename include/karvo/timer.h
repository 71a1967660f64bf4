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

// A deferrable timer does not wake an idle CPU; an interrupt-safe one runs
// its function with interrupts off.
#define TIMER_DEFERRABLE 0x00080000
#define TIMER_IRQSAFE 0x00200000

// Weak until the timer code is linked in; a user tests the call it makes first.
__BEGIN_DECLS
void init_timer_key(struct timer_list *timer, unsigned int flags, const char *name,
                    struct lock_class_key *key) __weak;
int mod_timer(struct timer_list *timer, unsigned long expires) __weak;
void add_timer(struct timer_list *timer) __weak;
int del_timer(struct timer_list *timer) __weak;
// A relative delay rounded so that it expires on a whole second, with the
// CPU's skew.
unsigned long round_jiffies_relative(unsigned long j) __weak;
unsigned long __round_jiffies_relative(unsigned long j, int cpu) __weak;
__END_DECLS
