// Where new user mappings go: shared and file mappings get the user
// address's cache colour, and a program's mapping base and heap start are
// randomised when the task asks for it.
#include <asm/page.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mman.h>
#include <karvo/mmzone.h>
#include <karvo/sched.h>

// One third of the user space.
#define TASK_UNMAPPED_BASE PAGE_ALIGN(TASK_SIZE / 3)
#define MIN_GAP (128ul << 20)
#define MAX_GAP (TASK_SIZE / 6 * 5)

#define ADDR_COMPAT_LAYOUT 0x0200000
#define RLIMIT_STACK 3
#define RLIM_INFINITY 0x7ffffffful

extern "C" {

// The free-range searches and the region lookup of the address-space code
// (weak so that images of the layout code alone need not carry it), the
// cache code's colour mask, the stack limit of the process code and the
// strong random generator; weak until they are linked in.
unsigned long unmapped_area(struct vm_unmapped_area_info *info) __weak;
unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info) __weak;
struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr) __weak;
extern unsigned long shm_align_mask __weak;
extern int sysctl_legacy_va_layout __weak;
unsigned long task_rlimit(const struct task_struct *task, unsigned int limit) __weak;
unsigned long get_random_long(void) __weak;

} // extern "C"

static unsigned long colour_mask(void)
{
    return &shm_align_mask ? shm_align_mask : PAGE_SIZE - 1;
}

static unsigned long colour_align(unsigned long addr, unsigned long pgoff)
{
    unsigned long mask = colour_mask();
    return ((addr + mask) & ~mask) + ((pgoff << PAGE_SHIFT) & mask);
}

static unsigned long vm_unmapped_area(struct vm_unmapped_area_info *info)
{
    if (info->flags & VM_UNMAPPED_AREA_TOPDOWN)
        return unmapped_area_topdown ? unmapped_area_topdown(info) : (unsigned long)-ENOMEM;
    return unmapped_area ? unmapped_area(info) : (unsigned long)-ENOMEM;
}

enum mmap_direction { UP, DOWN };

static unsigned long get_unmapped_area_common(struct file *filp, unsigned long addr, unsigned long len,
                                              unsigned long pgoff, unsigned long flags, enum mmap_direction dir)
{
    struct mm_struct *mm = current->mm;

    if (unlikely(len > TASK_SIZE))
        return (unsigned long)-ENOMEM;

    if (flags & MAP_FIXED) {
        if (TASK_SIZE - len < addr)
            return (unsigned long)-EINVAL;
        // A shared mapping must keep the colour of its file offset.
        if ((flags & MAP_SHARED) && ((addr - (pgoff << PAGE_SHIFT)) & colour_mask()))
            return (unsigned long)-EINVAL;
        return addr;
    }

    bool do_colour_align = filp || (flags & MAP_SHARED);
    if (addr) {
        addr = do_colour_align ? colour_align(addr, pgoff) : PAGE_ALIGN(addr);
        struct vm_area_struct *vma = find_vma ? find_vma(mm, addr) : nullptr;
        if (TASK_SIZE - len >= addr && (!vma || addr + len <= vma->vm_start))
            return addr;
    }

    struct vm_unmapped_area_info info = {};
    info.length = len;
    info.align_mask = do_colour_align ? (PAGE_MASK & colour_mask()) : 0;
    info.align_offset = pgoff << PAGE_SHIFT;

    if (dir == DOWN) {
        info.flags = VM_UNMAPPED_AREA_TOPDOWN;
        info.low_limit = PAGE_SIZE;
        info.high_limit = mm->mmap_base;
        addr = vm_unmapped_area(&info);
        if (!(addr & ~PAGE_MASK))
            return addr;
        // No room below the base: fall back to the bottom-up search.
    }
    info.flags = 0;
    info.low_limit = mm->mmap_base;
    info.high_limit = TASK_SIZE;
    return vm_unmapped_area(&info);
}

static unsigned long random_long(void)
{
    return get_random_long ? get_random_long() : 0;
}

static unsigned long stack_limit(void)
{
    return task_rlimit ? task_rlimit(current, RLIMIT_STACK) : RLIM_INFINITY;
}

extern "C" {

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
                                     unsigned long pgoff, unsigned long flags)
{
    return get_unmapped_area_common(filp, addr, len, pgoff, flags, UP);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    return get_unmapped_area_common(filp, addr, len, pgoff, flags, DOWN);
}

unsigned long arch_mmap_rnd(void)
{
    return (random_long() & 0xfff) << PAGE_SHIFT;
}

static bool mmap_is_legacy(void)
{
    if (current->personality & ADDR_COMPAT_LAYOUT)
        return true;
    if (stack_limit() == RLIM_INFINITY)
        return true;
    return &sysctl_legacy_va_layout && sysctl_legacy_va_layout;
}

static unsigned long mmap_base(unsigned long rnd)
{
    unsigned long gap = clamp(stack_limit(), MIN_GAP, MAX_GAP);
    return PAGE_ALIGN(TASK_SIZE - gap - rnd);
}

void arch_pick_mmap_layout(struct mm_struct *mm)
{
    unsigned long random_factor = (current->flags & PF_RANDOMIZE) ? arch_mmap_rnd() : 0;

    if (mmap_is_legacy()) {
        mm->mmap_base = TASK_UNMAPPED_BASE + random_factor;
        mm->get_unmapped_area = arch_get_unmapped_area;
    } else {
        mm->mmap_base = mmap_base(random_factor);
        mm->get_unmapped_area = arch_get_unmapped_area_topdown;
    }
}

unsigned long arch_randomize_brk(struct mm_struct *mm)
{
    unsigned long base = mm->brk;
    unsigned long ret = PAGE_ALIGN(base + ((random_long() & 0x7ff) << PAGE_SHIFT));
    if (ret < mm->brk)
        return mm->brk;
    return ret;
}

int __virt_addr_valid(const volatile void *kaddr)
{
    unsigned long phys = (unsigned long)kaddr - PAGE_OFFSET;
    return valid_section(__pfn_to_section(phys >> PAGE_SHIFT));
}

} // extern "C"
