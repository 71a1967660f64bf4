// The bare-image environment of the emulator's suites: the user-memory and
// scheduler entry points the emulator calls, over a buffer and counters.
#include <karvo/sched.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <asm/thread_info.h>

#include "../cp1emu.h"
#include "fpu_test_env.h"

u8 fpu_test_user[FPU_TEST_USER_SIZE] __aligned(8);
struct cpuinfo_mips cpu_data[NR_CPUS];
unsigned int nr_cpu_ids = NR_CPUS;
struct cpumask __cpu_online_mask;

static struct fpu_test test_state;
static struct thread_info test_thread;
static unsigned resched_calls;
static const char *last_printk;

static bool in_user_buffer(unsigned long a, unsigned long n)
{
    unsigned long base = (unsigned long)fpu_test_user;
    // Testing n first keeps FPU_TEST_USER_SIZE - n from wrapping, and comparing the offset avoids
    // computing a + n; with n = 4, base + SIZE - 4 passes and base + SIZE - 3 fails.
    return a >= base && n <= FPU_TEST_USER_SIZE && a - base <= FPU_TEST_USER_SIZE - n;
}

extern "C" bool access_ok(const void __user *addr, unsigned long size)
{
    unsigned long a = (unsigned long)addr;
    if (in_user_buffer(a, size))
        return true;
    // Outside the buffer, a range passes only if its start, size and end all have bit 31 clear, so
    // 0x80000100 is refused.
    return !((a | size | (a + size)) & 0x80000000ul);
}

extern "C" unsigned long copy_from_user(void *to, const void __user *from, unsigned long n)
{
    // Returns the count of bytes not copied and copies nothing unless the whole range lies in the
    // buffer, so addresses access_ok allows elsewhere still fail here.
    if (!in_user_buffer((unsigned long)from, n))
        return n;
    memcpy(to, (const void *)from, n);
    return 0;
}

extern "C" unsigned long copy_to_user(void __user *to, const void *from, unsigned long n)
{
    if (!in_user_buffer((unsigned long)to, n))
        return n;
    memcpy((void *)to, from, n);
    return 0;
}

extern "C" int _cond_resched(void)
{
    resched_calls++;
    return 0;
}

extern "C" int printk(const char *fmt, ...)
{
    // Keeps only the format pointer, so tests compare it with the literal format string.
    last_printk = fmt;
    return 0;
}

int fpu_test_init(struct ktest *t)
{
    memset(&test_state, 0, sizeof(test_state));
    memset(fpu_test_user, 0, sizeof(fpu_test_user));
    memset(fpuemustats, 0, sizeof(fpuemustats));
    memset(cpu_data, 0, sizeof(cpu_data));
    __cpu_online_mask.bits[0] = 1;
    resched_calls = 0;
    last_printk = nullptr;
    // The emulated FIR of a release-2 core without an FPU: S, D, W, L, F64.
    cpu_data[0].fpu_id = 0x00730000;
    cpu_data[0].fpu_msk31 = 0x007c0000;
    cpu_data[0].isa_level = FPU_TEST_ISA_M32R2;
    memset(&test_thread, 0, sizeof(test_thread));
    test_thread.cpu = 0;
    test_thread.address_limit = 0x80000000ul;
    // Saves $28 and points it at test_thread, so code that finds the current thread through $28
    // sees CPU 0 and this address limit; fpu_test_exit restores the saved value, so the two must
    // run in pairs.
    __asm__ __volatile__("move %0, $28" : "=r"(test_state.saved_gp));
    __asm__ __volatile__("move $28, %0" ::"r"(&test_thread));
    t->priv = &test_state;
    return 0;
}

void fpu_test_exit(struct ktest *t)
{
    __asm__ __volatile__("move $28, %0" ::"r"(test_state.saved_gp));
}

void fpu_test_code(struct fpu_test *ft, unsigned off, const u32 *words, unsigned n)
{
    // Pointing EPC at the first word makes the next emulator call start there.
    memcpy(&fpu_test_user[off], words, n * 4);
    ft->regs.cp0_epc = fpu_test_uaddr(off);
}

struct fpuemu_stats fpu_test_stats(void)
{
    return fpuemustats[0];
}

unsigned fpu_test_resched_calls(void)
{
    return resched_calls;
}

const char *fpu_test_last_printk(void)
{
    return last_printk;
}
