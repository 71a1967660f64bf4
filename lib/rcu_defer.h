#pragma once
// Freeing what lock-free readers may still hold, for the containers of the
// library: after an RCU-sched grace period when the RCU code is in the image.
#include <karvo/rcupdate.h>

// Queues func(head) after a grace period.  Without the RCU code the call
// runs at once while a single CPU is online and the caller is not an
// interrupt: the kernel is not preemptible and readers never sleep inside
// their sections, so no reader can be in the middle of a walk while its
// CPU runs this (the writer's) code.  Otherwise, a reader that this
// interrupt stopped or one on another CPU could still hold the object: it
// is kept forever (one message says so), a leak rather than a use after free.
void lib_call_rcu_sched(struct rcu_head *head, rcu_callback_t func);
