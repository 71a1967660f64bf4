#pragma once
// The board's restart, halt and power-off hooks, called by the machine reset
// layer last when the system goes down.  The reset layer defines them; until
// it is in the image they are absent (weak).
#include <karvo/compiler.h>

__BEGIN_DECLS
extern void (*_machine_restart)(char *command) __weak;
extern void (*_machine_halt)(void) __weak;
extern void (*pm_power_off)(void) __weak;
__END_DECLS
