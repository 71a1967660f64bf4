// The emulator's event counters, one copy per CPU.
#include "cp1emu.h"

struct mips_fpu_emulator_stats fpuemustats[NR_CPUS];
