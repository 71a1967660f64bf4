#pragma once
// The page descriptor (one per 4 KiB page frame, kept in the memory map of
// the frame's 256 MiB section) and the address-space record.  Only the
// address-space members used so far are declared here.
#include <karvo/compiler.h>
#include <karvo/atomic.h>
#include <karvo/cpumask.h>
#include <karvo/list_types.h>
#include <karvo/rbtree.h>
#include <karvo/rwsem.h>
#include <karvo/stddef.h>
#include <karvo/types.h>
#include <asm/mmu.h>

typedef unsigned long pgd_t;   // a page-directory entry: the address of a page table
typedef unsigned long pte_t;   // a page-table entry

struct file;
struct binfmt;
struct core_state;
struct task_struct;
struct user_namespace;
struct anon_vma;
struct page;

struct mm_struct {
    mm_context_t context;
    pgd_t *pgd;
    // Where new mappings go, and how a free range is searched for.
    unsigned long (*get_unmapped_area)(struct file *filp, unsigned long addr, unsigned long len,
                                       unsigned long pgoff, unsigned long flags);
    unsigned long mmap_base;
    unsigned long brk;  // the heap start of the program image
    atomic_t mm_users;
    atomic_t mm_count;
    struct rw_semaphore mmap_sem;
    struct cpumask cpu_vm_mask;   // CPUs this address space is active on

    // Its life: the mappings and their counts, the program layout, and who
    // it is charged to.  The mappings themselves are the mapping code's.
    struct vm_area_struct *mmap;  // in address order
    struct rb_root region_tree;   // by address, each node with its subtree's largest gap
    unsigned long highest_end;    // end of the last region, 0 without one
    u32 vmacache_seqnum;
    atomic_t nr_ptes;
    int map_count;
    spinlock_t page_table_lock;
    struct list_head mmlist;      // address spaces with swapped-out pages
    unsigned long hiwater_rss, hiwater_vm;
    unsigned long total_vm, locked_vm, pinned_vm, data_vm, exec_vm, stack_vm;
    unsigned long def_flags;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long start_brk, start_stack;
    unsigned long arg_start, arg_end, env_start, env_end;
    unsigned long saved_auxv[44];
    atomic_t rss_stat[4];         // file, anonymous, swap entries, shared memory
    struct binfmt *binfmt;
    unsigned long flags;          // MMF_*: bits 0-1 dumpable, 2-10 dump filter
    struct core_state *core_state;
    struct task_struct *owner;
    struct user_namespace *user_ns;
    struct file *exe_file;        // counted; published for RCU readers
};

#define MMF_DUMPABLE_MASK 0x3ul
#define MMF_DUMP_FILTER_MASK 0x7fcul
#define MMF_INIT_MASK 0x7fful
#define MMF_OOM_SKIP 21
#define MMF_DUMP_FILTER_DEFAULT 0x8cul
#define VM_NOHUGEPAGE 0x40000000ul
#define MM_FILEPAGES 0
#define MM_ANONPAGES 1
#define MM_SWAPENTS 2
#define MM_SHMEMPAGES 3

#define mm_cpumask(mm) (&(mm)->cpu_vm_mask)

// A mapped region.  The flags are word 10 of the record.
struct vm_area_struct {
    unsigned long vm_start;
    unsigned long vm_end;           // first address after the region
    struct vm_area_struct *vm_next;
    struct vm_area_struct *vm_prev;
    struct rb_node vm_rb;
    unsigned long rb_subtree_gap;   // largest free gap below any region of this subtree
    struct mm_struct *vm_mm;
    unsigned long vm_page_prot;
    unsigned long vm_flags;
    // In the interval tree of the mapped file's regions.
    struct rb_node file_node;
    unsigned long file_subtree_last;
    struct list_head anon_chain_list;   // its anon_vma_chain records
    struct anon_vma *anon_vma;
    const struct vm_operations *ops;    // none for plain anonymous memory
    unsigned long file_pgoff;           // page offset in the file of vm_start
    struct file *file;                  // counted
    void *driver_data;
};
static_assert(__builtin_offsetof(struct vm_area_struct, vm_flags) == 40, "the flags are word 10");

struct vm_fault;

// How a region's provider takes part in faults and in changes of the region.
struct vm_operations {
    void (*open)(struct vm_area_struct *vma);
    void (*close)(struct vm_area_struct *vma);
    int (*mremap)(struct vm_area_struct *vma);
    int (*fault)(struct vm_area_struct *vma, struct vm_fault *vmf);
    void *unused_5;
    void (*map_pages)(struct vm_fault *vmf, unsigned long start_pgoff, unsigned long end_pgoff);
    int (*page_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*frame_mkwrite)(struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*access)(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write);
    const char *(*name)(struct vm_area_struct *vma);
    void *unused_11;
};

// A provider's description of a special mapping (the vDSO, its data page).
struct vm_special_mapping {
    const char *name;
    struct page **pages;   // ended by an empty slot
    int (*fault)(const struct vm_special_mapping *sm, struct vm_area_struct *vma, struct vm_fault *vmf);
    int (*mremap)(const struct vm_special_mapping *sm, struct vm_area_struct *new_vma);
};

#define VM_READ 0x00000001ul
#define VM_WRITE 0x00000002ul
#define VM_EXEC 0x00000004ul
#define VM_SHARED 0x00000008ul
#define VM_MAYREAD 0x00000010ul
#define VM_MAYWRITE 0x00000020ul
#define VM_MAYEXEC 0x00000040ul
#define VM_MAYSHARE 0x00000080ul
#define VM_GROWSDOWN 0x00000100ul
#define VM_UFFD_MISSING 0x00000200ul
#define VM_PFNMAP 0x00000400ul
#define VM_DENYWRITE 0x00000800ul
#define VM_UFFD_WP 0x00001000ul
#define VM_LOCKED 0x00002000ul
#define VM_IO 0x00004000ul
#define VM_SEQ_READ 0x00008000ul
#define VM_RAND_READ 0x00010000ul
#define VM_DONTCOPY 0x00020000ul
#define VM_DONTEXPAND 0x00040000ul   // mremap may not grow it
#define VM_LOCKONFAULT 0x00080000ul
#define VM_ACCOUNT 0x00100000ul
#define VM_NORESERVE 0x00200000ul
#define VM_HUGETLB 0x00400000ul
#define VM_ARCH_1 0x01000000ul
#define VM_ARCH_2 0x02000000ul
#define VM_DONTDUMP 0x04000000ul     // left out of core dumps
#define VM_MIXEDMAP 0x10000000ul
#define VM_HUGEPAGE 0x20000000ul
#define VM_MERGEABLE 0x80000000ul
// Never merged, never counted as locked, never locked page by page.
#define VM_SPECIAL (VM_IO | VM_DONTEXPAND | VM_PFNMAP | VM_MIXEDMAP)
#define VM_LOCKED_CLEAR_MASK (~(VM_LOCKED | VM_LOCKONFAULT))

struct address_space;
struct mem_cgroup;

// Which fields mean what depends on the page's state:
//   free, first page of a buddy block: _mapcount PAGE_BUDDY_MAPCOUNT_VALUE,
//       private = the block's order, lru on a free list;
//   on a per-CPU list: index = the migrate type it was freed with;
//   tail page of a compound page: mapping = TAIL_MAPPING, lru.next = head + 1;
//       the first tail holds the destructor and order in lru.prev and the
//       compound map count in mapping.
struct page {
    // Bits 0-20 page flags, bit 24 the zone, bits 25-31 the section number.
    unsigned long flags;
    struct address_space *mapping;
    pgoff_t index;
    atomic_t _mapcount;
    atomic_t _refcount;
    struct list_head lru;
    unsigned long private_data;
    struct mem_cgroup *mem_cgroup;
};

static_assert(sizeof(struct page) == 36, "a section's memory map is 65536 descriptors of 36 bytes");
static_assert(offsetof(struct page, lru) == 20, "the compound head link is the sixth word");

// A block being carved into fragments from its end downwards.
struct page_frag_cache {
    void *va;
    u16 offset;
    u16 size;
    unsigned int pagecnt_bias;
    bool pfmemalloc;
};
