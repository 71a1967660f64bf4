#pragma once
// Power hooks of core code, run on one CPU with interrupts off around system
// suspend, resume and shut-down.  The registry belongs to the driver core;
// it stays weak until that lands.
#include <karvo/compiler.h>
#include <karvo/list.h>

struct syscore_ops {
    struct list_head node;
    int (*suspend)(void);
    void (*resume)(void);
    void (*shutdown)(void);
};

__BEGIN_DECLS
void register_syscore_ops(struct syscore_ops *ops) __weak;
void unregister_syscore_ops(struct syscore_ops *ops) __weak;
int syscore_suspend(void);
void syscore_resume(void);
void syscore_shutdown(void);
__END_DECLS
