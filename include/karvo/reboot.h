#pragma once
// Taking the system down.  Only what the kernel core uses so far is declared
// here; the reboot code is weak until it lands.
#include <karvo/compiler.h>

__BEGIN_DECLS
void emergency_restart(void) __weak;
__END_DECLS
