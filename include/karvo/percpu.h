#pragma once
// Per-CPU variables: one copy per possible CPU, CPU n's copy at the
// variable's address plus __per_cpu_offset[n].  Only what the library uses so
// far is declared here; the per-CPU areas themselves are the memory code's.
#include <karvo/compiler.h>
#include <karvo/smp.h>

// Marks a pointer that must go through per_cpu_ptr before use.
#ifndef __percpu
#define __percpu
#endif

#define PER_CPU_BASE_SECTION ".data..percpu"

#define DECLARE_PER_CPU(type, name) extern __section(PER_CPU_BASE_SECTION) __typeof__(type) name
#define DEFINE_PER_CPU(type, name) __section(PER_CPU_BASE_SECTION) __typeof__(type) name

// Weak until the per-CPU areas are set up by code linked in: its address is
// then null.
__BEGIN_DECLS
extern unsigned long __per_cpu_offset[] __weak;
__END_DECLS

#define per_cpu_ptr(ptr, cpu) \
    ((__typeof__(ptr))((unsigned long)(ptr) + __per_cpu_offset[(cpu)]))
#define per_cpu(var, cpu) (*per_cpu_ptr(&(var), (cpu)))
// The kernel is not preemptible: the CPU cannot change under the caller.
#define this_cpu_ptr(ptr) per_cpu_ptr((ptr), smp_processor_id())
#define raw_cpu_ptr(ptr) this_cpu_ptr(ptr)
