// Where the QMIPS core takes its exceptions: the boot thread's reset-vector
// control relocates the vectors to low memory, below the kernel image.
#include <asm/mipsregs.h>
#include <asm/smp-ops.h>
#include <asm/traps.h>
#include <karvo/init.h>

namespace {

constexpr u32 kRvcTp0 = 0x30000;
// Vectors relocated to 0x80000000, the normal ones at +0x400.
constexpr u32 kRvcRelocated = 0x80080800u;

} // namespace

extern "C" void qmips_ebase_setup(void)
{
    u32 cbr = read_c0_qmips_cbr() & 0x7ffc0000u;
    volatile u32 *rvc = (volatile u32 *)(0x80000000u | (cbr + kRvcTp0));
    *rvc = kRvcRelocated;
    (void)*rvc;

    // The second thread's vectors come with the SMP operations.
    if (&board_nmi_handler_setup && qmips_nmi_handler_setup)
        board_nmi_handler_setup = qmips_nmi_handler_setup;
    else
        start_step_missing("qmips_nmi_handler_setup");
    if (&ebase)
        ebase = 0x80000400;
    else
        start_step_missing("ebase");
}
