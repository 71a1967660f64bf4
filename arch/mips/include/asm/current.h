#pragma once
// The running task.  In the kernel gp always holds the current thread_info,
// whose first word is the task.
struct task_struct;

static inline __attribute__((always_inline)) struct task_struct *get_current(void)
{
    struct task_struct *const *ti;
    __asm__("move %0, $28" : "=r"(ti));
    return *ti;
}

#define current get_current()
