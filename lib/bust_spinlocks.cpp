// Bracketing an oops: while oops_in_progress is raised the console code does
// not wait for its locks, so the report gets out even from a stuck machine.
#include <karvo/console.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/vt_kern.h>

extern "C" void bust_spinlocks(int yes)
{
    if (yes) {
        ++oops_in_progress;
        return;
    }
    // The screen may have been blanked; a kernel without terminals has none.
    if (unblank_screen)
        unblank_screen();
    console_unblank();
    if (--oops_in_progress == 0)
        wake_up_klogd();
}
