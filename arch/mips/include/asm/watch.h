#pragma once
// The core's watch registers, per thread: a debugger's watchpoints are
// loaded into the hardware while the thread runs.
#include <karvo/compiler.h>

struct cpuinfo_mips;
struct task_struct;
struct pt_regs;

__BEGIN_DECLS
void mips_probe_watch_registers(struct cpuinfo_mips *c);
void mips_install_watch_registers(struct task_struct *t);
void mips_read_watch_registers(void);
void mips_clear_watch_registers(void);
__END_DECLS
