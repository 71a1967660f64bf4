#pragma once
// The on-stack record of a task waiting for a grace period: its callback
// completes the completion.
#include <karvo/completion.h>
#include <karvo/rcupdate.h>

struct rcu_synchronize {
    struct callback_head head;
    struct completion completion;
};
#define rcu_waiter rcu_synchronize

static inline void init_rcu_head_on_stack(struct callback_head *head)
{
    head->next = nullptr;
    head->func = nullptr;
}
