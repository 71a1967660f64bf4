/*
 * Declares, with C linkage, the flag bits and functions for walking a task's user pages, the
 * remote-access helpers and the address-space reference pair, plus an inline reader for
 * zero_page_mask. Each GUP_ value is a single bit, so callers OR them into the gup_flags argument
 * that most of these functions take. 0x0080, 0x0200 and 0x0400 are left unassigned. The page,
 * region, task and address-space types are only forward-declared, because every prototype takes
 * them by pointer. The remote and __-prefixed forms name the task and address space explicitly,
 * while get_user_pages and get_user_pages_unlocked take neither.
 */
#pragma once
// The pinning walk's flags and entry points.
#include <karvo/compiler.h>
#include <karvo/types.h>

#define GUP_WRITE 0x0001
#define GUP_TOUCH 0x0002
#define GUP_GET 0x0004
#define GUP_DUMP 0x0008
#define GUP_FORCE 0x0010
#define GUP_NOWAIT 0x0020
#define GUP_POPULATE 0x0040
#define GUP_HWPOISON 0x0100
#define GUP_TRIED 0x0800
#define GUP_MLOCK 0x1000
#define GUP_REMOTE 0x2000
#define GUP_COW 0x4000

struct mm_struct;
struct page;
struct task_struct;
struct vm_area_struct;

__BEGIN_DECLS
extern unsigned long zero_page_mask;
long __get_user_pages(struct task_struct *tsk, struct mm_struct *mm, unsigned long start, unsigned long nr_pages,
                      unsigned int gup_flags, struct page **pages, struct vm_area_struct **vmas, int *nonblocking);
long get_user_pages(unsigned long start, unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                    struct vm_area_struct **vmas);
long get_user_pages_remote(struct task_struct *tsk, struct mm_struct *mm, unsigned long start,
                           unsigned long nr_pages, unsigned int gup_flags, struct page **pages,
                           struct vm_area_struct **vmas, int *locked);
long get_user_pages_unlocked(unsigned long start, unsigned long nr_pages, struct page **pages,
                             unsigned int gup_flags);
int fixup_user_fault(struct task_struct *tsk, struct mm_struct *mm, unsigned long address,
                     unsigned int fault_flags, bool *unlocked);
int __access_remote_vm(struct task_struct *tsk, struct mm_struct *mm, unsigned long addr, void *buf, int len,
                       unsigned int gup_flags);
int access_remote_vm(struct mm_struct *mm, unsigned long addr, void *buf, int len, unsigned int gup_flags);
int access_process_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int gup_flags);
struct mm_struct *get_task_mm(struct task_struct *task);
void mmput(struct mm_struct *mm);
__END_DECLS

static inline unsigned long zero_page_mask_value(void)
{
    return zero_page_mask;
}
