#pragma once
// Hooks of the exception set-up that the board fills in.  The exception code
// defines them; until it is in the image they are absent (weak).
#include <karvo/compiler.h>

__BEGIN_DECLS

extern void (*board_ebase_setup)(void) __weak;
extern void (*board_nmi_handler_setup)(void) __weak;
// Where the exception vectors go.
extern unsigned long ebase __weak;

void trap_init(void) __weak;

__END_DECLS

struct notifier_block;
__BEGIN_DECLS
int register_nmi_notifier(struct notifier_block *nb);
__END_DECLS
