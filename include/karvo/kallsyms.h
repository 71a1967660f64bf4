#pragma once
// Names of kernel and module code addresses.
#include <karvo/compiler.h>

#define KSYM_NAME_LEN 128
// "name+0xoff/0xsize [module]" fits in this.
#define KSYM_SYMBOL_LEN 224

__BEGIN_DECLS
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
// For return addresses: looks up address - 1 so that a call ending a
// function names that function.
int sprint_backtrace(char *buffer, unsigned long address);
__END_DECLS
