#pragma once
// Running a function while every other CPU spins with interrupts off.  Weak
// until it is linked in.
#include <karvo/compiler.h>
#include <karvo/cpumask.h>

typedef int (*cpu_stop_fn_t)(void *arg);

__BEGIN_DECLS
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus) __weak;
__END_DECLS
