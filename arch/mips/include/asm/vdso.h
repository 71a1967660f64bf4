#pragma once
// The vDSO: a one-page shared object mapped into every program beside the
// time-keeping data page it reads, holding the signal-return trampolines.
#include <karvo/types.h>

struct page;
struct binprm;
struct timekeeper;

#include <karvo/mm_types.h>

// The vDSO's pages are installed as an ordinary special mapping.
#define vdso_special_mapping vm_special_mapping

struct mips_vdso_image {
    const void *data;
    unsigned long size;
    unsigned long off_sigreturn;
    unsigned long off_rt_sigreturn;
    struct vdso_special_mapping mapping;
};

// Where the trampolines sit in the code page; the build checks the image.
#define VDSO_OFF_RT_SIGRETURN 0x540
#define VDSO_OFF_SIGRETURN 0x548
#define VDSO_SIZE 4096

// The data page, one for the system, read lock-free by user mode through
// the sequence count.
union mips_vdso_data {
    struct {
        u64 xtime_sec;
        u64 xtime_nsec;        // shifted left by cs_shift
        u32 wall_to_mono_sec;
        u32 wall_to_mono_nsec;
        u32 seq_count;         // odd while an update is in progress
        u32 cs_shift;
        u8 clock_mode;         // 0: user mode must use the system call
        u32 cs_mult;
        u64 cs_cycle_last;
        u64 cs_mask;
        s32 tz_minuteswest;
        s32 tz_dsttime;
    };
    u8 page[4096];
};
static_assert(__builtin_offsetof(union mips_vdso_data, seq_count) == 24, "the sequence count at 24");
static_assert(__builtin_offsetof(union mips_vdso_data, clock_mode) == 32, "the clock mode at 32");
static_assert(__builtin_offsetof(union mips_vdso_data, cs_mult) == 36, "the multiplier at 36");
static_assert(__builtin_offsetof(union mips_vdso_data, cs_cycle_last) == 40, "the cycle count at 40");
static_assert(__builtin_offsetof(union mips_vdso_data, cs_mask) == 48, "the mask at 48");
static_assert(__builtin_offsetof(union mips_vdso_data, tz_minuteswest) == 56, "the time zone at 56");

__BEGIN_DECLS
extern struct mips_vdso_image vdso_image;
extern union mips_vdso_data vdso_data;
void update_vsyscall(struct timekeeper *tk);
void update_vsyscall_tz(void);
int arch_setup_additional_pages(struct binprm *bprm, int uses_interp);
__END_DECLS
