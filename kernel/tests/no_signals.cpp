// The suites of this image send no signals, and the signal code would pull
// the whole task machinery (and the slab allocator these suites replace)
// into the image.  The architecture's trap code still names the sending
// calls, so they resolve here; reaching one is a failure, never a pass.
#include <karvo/bug.h>
#include <karvo/signal.h>

extern "C" {

__weak int force_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
    BUG();
}

__weak void force_sig(int sig, struct task_struct *p)
{
    BUG();
}

} // extern "C"
