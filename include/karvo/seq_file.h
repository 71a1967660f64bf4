#pragma once
// Sequence files.  Only what is used so far is declared here.
#include <karvo/compiler.h>

struct seq_file;

__BEGIN_DECLS
__printf(2, 3) void seq_printf(struct seq_file *m, const char *fmt, ...);
__END_DECLS
