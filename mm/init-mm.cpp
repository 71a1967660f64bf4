// The kernel's own address space.  It has no user regions; kernel threads
// and the boot CPU borrow it as their active address space, and its page
// directory is the one the vmalloc and ioremap tables hang off.  Its list
// link heads the list of address spaces that hold swap entries.
#include <karvo/cred.h>
#include <karvo/mm_types.h>
#include <karvo/rwsem.h>
#include <karvo/wait.h>
#include <asm/pgtable.h>

extern "C" {

struct mm_struct init_mm = {
    .context = {
        .asid = {},
        .fp_mode_switching = ATOMIC_INIT(0),
        .dsemul_lock = __SPIN_LOCK_UNLOCKED,
        .dsemul_bitmap = nullptr,
        .dsemul_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_mm.context.dsemul_wait),
        .vdso = nullptr,
    },
    .pgd = swapper_pg_dir,
    .get_unmapped_area = nullptr,
    .mmap_base = 0,
    .brk = 0,
    // One user for the kernel itself and one for the boot thread that
    // borrows it: the space is never torn down.
    .mm_users = ATOMIC_INIT(2),
    .mm_count = ATOMIC_INIT(1),
    .mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
    .cpu_vm_mask = {},
    .mmap = nullptr,
    .region_tree = RB_ROOT,
    .highest_end = 0,
    .vmacache_seqnum = 0,
    .nr_ptes = ATOMIC_INIT(0),
    .map_count = 0,
    .page_table_lock = __SPIN_LOCK_UNLOCKED,
    .mmlist = LIST_HEAD_INIT(init_mm.mmlist),
    .user_ns = &init_user_ns,
};

} // extern "C"
