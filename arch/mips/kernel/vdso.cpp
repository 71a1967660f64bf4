// The vDSO and its data page: the image embedded by the build, the page
// descriptors of it, the time-keeping values user mode reads, and the two
// mappings every program gets.
#include <karvo/bug.h>
#include <karvo/clocksource.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/missing.h>
#include <karvo/mm_types.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/clocksource.h>
#include <karvo/time64.h>
#include <karvo/timekeeping.h>
#include <asm/barrier.h>
#include <asm/page.h>
#include <asm/vdso.h>

extern "C" {
extern const char vdso_image_data[], vdso_image_data_end[];

// The address-space calls of the mapping steps; guarded until they land.
unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff) __weak;
unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags) __weak;
struct vm_area_struct *_install_special_mapping(struct mm_struct *mm, unsigned long addr, unsigned long len,
                                                unsigned long flags,
                                                const struct vdso_special_mapping *spec) __weak;
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
                    unsigned long prot) __weak;
}

namespace {

constexpr unsigned long VDSO_PAGES = VDSO_SIZE / PAGE_SIZE;
struct page *vdso_pages[VDSO_PAGES];

// The delay-slot emulation page at the top of user space.
constexpr unsigned long DSEMUL_PAGE = 0x7ffff000ul;

const struct vdso_special_mapping vdso_vvar_mapping = {"[vvar]", nullptr};

} // namespace

extern "C" {

union mips_vdso_data vdso_data __aligned(PAGE_SIZE);

struct mips_vdso_image vdso_image = {
    .data = vdso_image_data,
    .size = VDSO_SIZE,
    .off_sigreturn = VDSO_OFF_SIGRETURN,
    .off_rt_sigreturn = VDSO_OFF_RT_SIGRETURN,
    .mapping = {"[vdso]", vdso_pages},
};

static int __init init_vdso(void)
{
    unsigned long size = (unsigned long)(vdso_image_data_end - vdso_image_data);
    BUG_ON(((unsigned long)vdso_image_data | size) & ~PAGE_MASK);
    BUG_ON(size != vdso_image.size);
    for (unsigned long i = 0; i < VDSO_PAGES; i++)
        vdso_pages[i] = virt_to_page(vdso_image_data + i * PAGE_SIZE);
    return 0;
}
subsys_initcall(init_vdso);

// Called by timekeeping after each update, under its own lock: the one
// writer of the page.
void vdso_write_begin(void)
{
    WRITE_ONCE(vdso_data.seq_count, vdso_data.seq_count + 1);
    smp_mb();
}

void vdso_write_end(void)
{
    smp_mb();
    WRITE_ONCE(vdso_data.seq_count, vdso_data.seq_count + 1);
}

// The values timekeeping hands over; the clock mode decides whether user
// mode may read the counter itself.
void vdso_update_time(u64 xtime_sec, u64 xtime_nsec_shifted, u32 wtm_sec, u32 wtm_nsec, u32 shift, u8 clock_mode,
                      u32 mult, u64 cycle_last, u64 mask)
{
    vdso_write_begin();
    vdso_data.xtime_sec = xtime_sec;
    vdso_data.xtime_nsec = xtime_nsec_shifted;
    vdso_data.wall_to_mono_sec = wtm_sec;
    vdso_data.wall_to_mono_nsec = wtm_nsec;
    vdso_data.cs_shift = shift;
    vdso_data.clock_mode = clock_mode;
    if (clock_mode) {
        vdso_data.cs_mult = mult;
        vdso_data.cs_cycle_last = cycle_last;
        vdso_data.cs_mask = mask;
    }
    vdso_write_end();
}

void vdso_update_tz(int minuteswest, int dsttime)
{
    if (vdso_data.clock_mode) {
        vdso_data.tz_minuteswest = minuteswest;
        vdso_data.tz_dsttime = dsttime;
    }
}

// Timekeeping's hand-over after each update: without it the coarse clocks
// user mode reads from the page would stay at zero.
void update_vsyscall(struct timekeeper *tk)
{
    const struct clocksource *cs = tk->tkr_mono.clock;
    u8 mode = cs ? (u8)cs->vdso_clock_mode : 0;
    vdso_update_time(tk->xtime_sec, tk->tkr_mono.xtime_nsec, (u32)tk->wall_to_monotonic.tv_sec,
                     (u32)tk->wall_to_monotonic.tv_nsec, tk->tkr_mono.shift, mode, tk->tkr_mono.mult,
                     tk->tkr_mono.cycle_last, tk->tkr_mono.mask);
}

void update_vsyscall_tz(void)
{
    vdso_update_tz(sys_tz.tz_minuteswest, sys_tz.tz_dsttime);
}

int arch_setup_additional_pages(struct binprm *bprm, int uses_interp)
{
    struct mm_struct *mm = current->mm;
    if (!mmap_region || !get_unmapped_area || !_install_special_mapping || !remap_pfn_range) {
        call_missing("the vDSO mappings (mmap_region, get_unmapped_area, _install_special_mapping)");
        return -ENOSYS;
    }
    if (down_write_killable(&mm->mmap_sem))
        return -EINTR;

    unsigned long size = vdso_image.size + PAGE_SIZE;
    unsigned long base;
    struct vm_area_struct *vma;
    int ret = 0;

    base = mmap_region(nullptr, DSEMUL_PAGE, PAGE_SIZE, VM_READ | VM_WRITE | VM_EXEC, 0);
    if (IS_ERR_VALUE(base)) {
        ret = (int)base;
        goto out;
    }
    base = get_unmapped_area(nullptr, 0, size, 0, 0);
    if (IS_ERR_VALUE(base)) {
        ret = (int)base;
        goto out;
    }
    vma = _install_special_mapping(mm, base, PAGE_SIZE, VM_READ | VM_MAYREAD, &vdso_vvar_mapping);
    if (IS_ERR(vma)) {
        ret = (int)PTR_ERR(vma);
        goto out;
    }
    ret = remap_pfn_range(vma, base, __pa(&vdso_data) >> PAGE_SHIFT, PAGE_SIZE, vma->vm_page_prot);
    if (ret)
        goto out;
    vma = _install_special_mapping(mm, base + PAGE_SIZE, vdso_image.size,
                                   VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC,
                                   &vdso_image.mapping);
    if (IS_ERR(vma)) {
        ret = (int)PTR_ERR(vma);
        goto out;
    }
    mm->context.vdso = (void *)(base + PAGE_SIZE);
out:
    up_write(&mm->mmap_sem);
    return ret;
}

} // extern "C"
