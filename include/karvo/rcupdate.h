#pragma once
// RCU read-side sections.  The kernel is not preemptible, so a reader only has
// to keep the compiler from moving its loads out of the section.
#include <karvo/compiler.h>

static __always_inline void rcu_read_lock(void) { barrier(); }
static __always_inline void rcu_read_unlock(void) { barrier(); }
