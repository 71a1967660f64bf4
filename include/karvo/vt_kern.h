#pragma once
// Virtual terminals, as the rest of the kernel sees them.  Only what is
// used so far is declared here; weak until the terminal code is linked in.
#include <karvo/compiler.h>

__BEGIN_DECLS
// Unblanks the foreground console's screen.
void unblank_screen(void) __weak;
__END_DECLS
