// Delay-slot emulation frames: an ordinary instruction in the delay slot of
// an emulated FP branch runs natively from a frame in the emulation page,
// followed by a BREAK that returns the thread to the kernel.
#include <karvo/atomic.h>
#include <karvo/bitmap.h>
#include <karvo/find.h>
#include <karvo/mm_types.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/uaccess.h>
#include <karvo/wait.h>
#include <asm/cacheflush.h>
#include <asm/dsemul.h>

#include "cp1emu.h"

namespace {

struct emuframe __user *frame_at(int idx)
{
    return (struct emuframe __user *)DSEMUL_PAGE_BASE + idx;
}

bool any_frame_free(mm_context_t *mm_ctx)
{
    return find_next_zero_bit(READ_ONCE(mm_ctx->dsemul_bitmap), DSEMUL_FRAMES, 0) < DSEMUL_FRAMES;
}

// A free frame of the current address space, sleeping (killably) while all
// are in use; DSEMUL_NO_FRAME when none can be had.
int alloc_emuframe(void)
{
    mm_context_t *mm_ctx = &current->mm->context;

    for (;;) {
        spin_lock(&mm_ctx->dsemul_lock);
        if (!mm_ctx->dsemul_bitmap) {
            mm_ctx->dsemul_bitmap = (unsigned long *)kzalloc(
                BITS_TO_LONGS(DSEMUL_FRAMES) * sizeof(unsigned long), GFP_ATOMIC);
            if (!mm_ctx->dsemul_bitmap) {
                spin_unlock(&mm_ctx->dsemul_lock);
                return DSEMUL_NO_FRAME;
            }
        }
        int idx = bitmap_find_free_region(mm_ctx->dsemul_bitmap, DSEMUL_FRAMES, 0);
        spin_unlock(&mm_ctx->dsemul_lock);
        if (idx >= 0)
            return idx;

        // All frames in use: another thread may have released one since.
        if (any_frame_free(mm_ctx))
            continue;
        struct wait_queue_entry wait;
        bool killed = false;
        init_wait_entry(&wait, 0);
        for (;;) {
            long intr = prepare_to_wait_event(&mm_ctx->dsemul_wait, &wait, STATE_KILLABLE);
            if (any_frame_free(mm_ctx))
                break;
            if (intr) {
                killed = true;
                break;
            }
            schedule();
        }
        finish_wait(&mm_ctx->dsemul_wait, &wait);
        if (killed)
            return DSEMUL_NO_FRAME;
    }
}

void free_emuframe(int idx, struct mm_struct *mm)
{
    mm_context_t *mm_ctx = &mm->context;
    spin_lock(&mm_ctx->dsemul_lock);
    bitmap_clear(mm_ctx->dsemul_bitmap, idx, 1);
    __wake_up(&mm_ctx->dsemul_wait, TASK_NORMAL, 1, nullptr);
    spin_unlock(&mm_ctx->dsemul_lock);
}

} // namespace

int mips_dsemul(struct pt_regs *regs, u32 ir, unsigned long branch_pc, unsigned long cont_pc)
{
    // A NOP needs no frame: the caller completes the branch.
    if (ir == 0)
        return -1;

    struct thread_struct *thread = &current->thread;
    int idx = atomic_read(&thread->dsemul_frame);
    // A thread reuses its frame if an earlier emulation has not finished.
    if (idx == DSEMUL_NO_FRAME)
        idx = alloc_emuframe();
    if (idx == DSEMUL_NO_FRAME)
        return SIGBUS;

    struct emuframe __user *fr = frame_at(idx);
    const struct emuframe words = {ir, DSEMUL_BREAK};
    if (copy_to_user(fr, &words, sizeof(words))) {
        FPUEMU_COUNT(errors);
        atomic_set(&thread->dsemul_frame, DSEMUL_NO_FRAME);
        free_emuframe(idx, current->mm);
        return SIGBUS;
    }

    thread->dsemul_branch_pc = branch_pc;
    thread->dsemul_cont_pc = cont_pc;
    atomic_set(&thread->dsemul_frame, idx);
    regs->cp0_epc = (unsigned long)&fr->emul;
    flush_cache_sigtramp((unsigned long)&fr->emul);
    return 0;
}

bool dsemul_thread_cleanup(struct task_struct *tsk)
{
    int idx = atomic_xchg(&tsk->thread.dsemul_frame, DSEMUL_NO_FRAME);
    if (idx == DSEMUL_NO_FRAME)
        return false;
    // The task lock keeps the address space from being torn down meanwhile.
    task_lock(tsk);
    if (tsk->mm)
        free_emuframe(idx, tsk->mm);
    task_unlock(tsk);
    return true;
}

bool do_dsemulret(struct pt_regs *xcp)
{
    // The break word reached without a frame: an ordinary breakpoint.
    if (!dsemul_thread_cleanup(current)) {
        FPUEMU_COUNT(errors);
        return false;
    }
    xcp->cp0_epc = current->thread.dsemul_cont_pc;
    FPUEMU_COUNT(ds_emul);
    return true;
}

bool dsemul_thread_rollback(struct pt_regs *regs)
{
    unsigned long epc = regs->cp0_epc;
    if (epc < DSEMUL_PAGE_BASE || epc - DSEMUL_PAGE_BASE >= DSEMUL_PAGE_SIZE)
        return false;
    struct thread_struct *thread = &current->thread;
    int idx = atomic_read(&thread->dsemul_frame);
    if (idx == DSEMUL_NO_FRAME)
        return false;

    // Before the instruction ran the branch runs again after the signal;
    // after it, only the branch's jump is left.
    struct emuframe __user *fr = frame_at(idx);
    if (epc == (unsigned long)&fr->emul)
        regs->cp0_epc = thread->dsemul_branch_pc;
    else if (epc == (unsigned long)&fr->badinst)
        regs->cp0_epc = thread->dsemul_cont_pc;

    atomic_set(&thread->dsemul_frame, DSEMUL_NO_FRAME);
    free_emuframe(idx, current->mm);
    return true;
}

void dsemul_mm_cleanup(struct mm_struct *mm)
{
    kfree(mm->context.dsemul_bitmap);
}
