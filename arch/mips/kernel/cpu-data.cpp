// The processor records.  They live apart from the probe because the atomic
// and bit operations read them from the first instruction on.
#include <asm/cpu-info.h>

struct cpuinfo_mips cpu_data[NR_CPUS];
