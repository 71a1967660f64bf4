#pragma once
// The global lock-debugging switch.  Turned off at the first sign of
// trouble (oops, panic, lost messages) so lock checks do not pile further
// reports onto the first one.
#include <karvo/compiler.h>

__BEGIN_DECLS
extern int debug_locks;        // lock debugging runs while non-zero
extern int debug_locks_silent; // switching off leaves the console level alone

// Switches lock debugging off; 1 only for the caller that switched it off
// while not silent (that caller has made the console verbose).
int debug_locks_off(void);
__END_DECLS
