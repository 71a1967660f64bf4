// /proc/kcore: the kernel's address space as an ELF core file.  The file
// offset of an address is fixed by the address alone, past a header region
// built afresh for every read of it; ranges that no area covers read as
// zeros.
#include <karvo/bootmem.h>
#include <karvo/capability.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/init.h>
#include <karvo/ioport.h>
#include <karvo/kernel.h>
#include <karvo/list.h>
#include <karvo/mm.h>
#include <karvo/printk.h>
#include <karvo/proc_fs.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/spinlock.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>
#include <karvo/vmalloc.h>
#include <karvo/file.h>
#include <asm/uaccess.h>
#include <asm/pgtable.h>
#include "internal.h"
#include "kcore.h"

// Addresses map to file offsets relative to this base: an area starting X bytes above it lands X
// bytes past the header region, in both the program headers and read_kcore.
#define KCORE_DIRECT_MAP 0x80000000u
// kclist_add_private trims a RAM area so it ends at this address at most, and drops any area that
// starts beyond it.
#define KCORE_RAM_LIMIT 0xE0000000u
#define KCORE_NOTE_NAME "CORE"
#define KCORE_NOTE_NAME_SIZE 8 // "CORE" and its NUL, padded
#define KCORE_PRSTATUS_SIZE 256
#define KCORE_PRPSINFO_SIZE 128
#define KCORE_TASK_SIZE 1600
// Each of the three notes has a 12-byte header and the 8-byte padded name: 3 * 20 + 256 + 128 +
// 1600 = 2044.
#define KCORE_NOTES_SIZE                                                                                   \
    (3 * (12 + KCORE_NOTE_NAME_SIZE) + KCORE_PRSTATUS_SIZE + KCORE_PRPSINFO_SIZE + KCORE_TASK_SIZE)
static_assert(KCORE_NOTES_SIZE == 2044, "the three notes");

// The fields follow the ELF32 file header order and take 52 bytes with no padding; the assert
// below fails the build if the layout ever changes.
struct elf32_hdr {
    u8 e_ident[16];
    u16 e_type, e_machine;
    u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
    u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(struct elf32_hdr) == 52, "ELF32 header");

// Eight 32-bit words, so each program header takes 32 bytes, the size get_kcore_size reserves per
// header.
struct elf32_phdr {
    u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(struct elf32_phdr) == 32, "ELF32 program header");

// The 12-byte note header that store_note writes before each name and descriptor.
struct elf32_note {
    u32 n_namesz, n_descsz, n_type;
};

extern "C" {
LIST_HEAD(kclist_head);
DEFINE_RWLOCK(kclist_lock);
// Starts at 1, so the RAM areas are built on the first call to kcore_update_ram, which clears the
// flag.
int kcore_need_update = 1;
// Its size field holds the total file length set by kcore_update_ram; open_kcore copies that
// length into the inode.
static struct proc_dir_entry *proc_root_kcore;
static struct kcore_area kcore_vmalloc;

// The area is linked into the list, not copied, so the caller's struct must stay alive while it is
// listed; the address and size are cut to 32 bits.
void kclist_add(struct kcore_area *new_area, void *addr, size_t size, int type)
{
    new_area->addr = (u32)(uintptr_t)addr;
    new_area->size = (u32)size;
    new_area->type = type;
    write_lock(&kclist_lock);
    list_add_tail(&new_area->link, &kclist_head);
    write_unlock(&kclist_lock);
}

// The file length is the furthest area end above the base plus the header region. The header
// region is 2096 bytes (the 52-byte ELF header plus the 2044 bytes of notes) plus 32 bytes per
// program header with room for two more, rounded up to a page. For example, three headers give
// 2096 + 32 * 5 = 2256, which becomes 4096 with 4 KiB pages. nphdr counts the notes header plus
// one per area.
static size_t get_kcore_size(int *nphdr, size_t *elf_buflen) __requires_shared(kclist_lock)
{
    u32 size = 0;
    *nphdr = 1; // the notes
    struct kcore_area *m;
    list_for_each_entry(m, &kclist_head, link) {
        // For example, an area 0x1000 above the base with a size of 0x2000 ends 0x3000 into the
        // data.
        u32 try_size = m->addr + m->size - KCORE_DIRECT_MAP;
        if (try_size > size)
            size = try_size;
        *nphdr = *nphdr + 1;
    }
    *elf_buflen = 2096 + 32 * (size_t)(*nphdr + 2);
    *elf_buflen = PAGE_ALIGN(*elf_buflen);
    return (size_t)size + *elf_buflen;
}

// The name field gets "CORE" and its NUL (n_namesz is 5), and the pointer skips the full 8 padded
// bytes. The descriptor is then padded to a multiple of 4, so 128 stays 128 and 0 adds nothing.
// Padding bytes are never written, so the buffer must already be zeroed.
static char *store_note(char *bufp, u32 type, const void *desc, u32 descsz)
{
    struct elf32_note en = { sizeof(KCORE_NOTE_NAME), descsz, type };
    memcpy(bufp, &en, sizeof(en));
    bufp += sizeof(en);
    memcpy(bufp, KCORE_NOTE_NAME, sizeof(KCORE_NOTE_NAME));
    bufp += KCORE_NOTE_NAME_SIZE;
    memcpy(bufp, desc, descsz);
    return bufp + ((descsz + 3) & ~3u);
}

// bufp must be zeroed and hold elf_buflen bytes. nphdr must be one more than the number of listed
// areas, which holds when the caller counted it under the same lock hold. dataoff is the header
// region length, so each segment offset matches the mapping read_kcore uses.
static void elf_kcore_store_hdr(char *bufp, int nphdr, size_t dataoff) __requires_shared(kclist_lock)
{
    struct elf32_hdr *elf = (struct elf32_hdr *)bufp;
    // Magic, then ELF class 1 (32-bit), data encoding 1 (little-endian) and version 1; the
    // remaining ident bytes are zero.
    static constexpr u8 ident[16] = { 0x7f, 'E', 'L', 'F', 1, 1, 1 };
    memcpy(elf->e_ident, ident, sizeof(ident));
    elf->e_type = 4;    // core
    elf->e_machine = 8; // MIPS
    elf->e_version = 1;
    elf->e_phoff = sizeof(*elf);
    elf->e_ehsize = sizeof(*elf);
    elf->e_phentsize = sizeof(struct elf32_phdr);
    elf->e_phnum = (u16)nphdr;

    struct elf32_phdr *nhdr = (struct elf32_phdr *)(bufp + sizeof(*elf));
    nhdr->p_type = 4; // notes
    // The notes start right after all the program headers: 52 + 32 * 3 = 148 for three headers.
    // They end 2044 bytes later, at 2192, inside a region of 2256.
    nhdr->p_offset = (u32)(sizeof(*elf) + sizeof(*nhdr) * (size_t)nphdr);
    nhdr->p_filesz = KCORE_NOTES_SIZE;

    struct elf32_phdr *phdr = nhdr + 1;
    struct kcore_area *m;
    list_for_each_entry(m, &kclist_head, link) {
        phdr->p_type = 1; // load
        // The ELF flag bits for read, write and execute.
        phdr->p_flags = 7;
        // The same mapping as get_kcore_size and read_kcore, so a reader that seeks to p_offset
        // gets the bytes at p_vaddr.
        phdr->p_offset = (u32)(m->addr - KCORE_DIRECT_MAP + dataoff);
        phdr->p_vaddr = m->addr;
        phdr->p_filesz = phdr->p_memsz = m->size;
        phdr->p_align = PAGE_SIZE;
        phdr++;
    }

    char *notes = bufp + nhdr->p_offset;
    // Static, so it is zero-filled once and serves as an empty 256-byte descriptor for the first
    // note.
    static char zero_status[KCORE_PRSTATUS_SIZE];
    notes = store_note(notes, 1, zero_status, KCORE_PRSTATUS_SIZE);

    // The copies are bounded so each text stays inside its slice: 32 + 16 ends where the command
    // line starts, and 48 + 80 = 128 fills the descriptor exactly.
    char psinfo[KCORE_PRPSINFO_SIZE] = {};
    psinfo[1] = 'R';
    (void)strscpy(psinfo + 32, "zaredur", 16);
    if (saved_command_line)
        (void)strscpy(psinfo + 48, saved_command_line, 80);
    notes = store_note(notes, 3, psinfo, KCORE_PRPSINFO_SIZE);

    // The task record may be shorter than the note: the rest stays zero.
    char *task_note = notes;
    // Writing the header with a zero descriptor size leaves notes pointing just past the name,
    // where the task bytes go. n_descsz is then set to the full 1600 afterwards.
    notes = store_note(notes, 4, zero_status, 0);
    struct elf32_note *en = (struct elf32_note *)task_note;
    en->n_descsz = KCORE_TASK_SIZE;
    size_t task_size = sizeof(struct task_struct) < KCORE_TASK_SIZE ? sizeof(struct task_struct) : KCORE_TASK_SIZE;
    memcpy(notes, current, task_size);
}

// Called once per RAM range by walk_system_ram_range. On success it appends an area at base plus
// the physical address and returns 0. It returns -ENOMEM when allocation fails. It returns 1
// without appending when the range starts at or above 2 GiB physical or above KCORE_RAM_LIMIT.
// kcore_update_ram treats any nonzero result as failure.
static int kclist_add_private(unsigned long pfn, unsigned long nr_pages, void *arg)
{
    struct list_head *head = (struct list_head *)arg;
    struct kcore_area *ent = (struct kcore_area *)kmalloc(sizeof(*ent), GFP_KERNEL);
    if (!ent)
        return -ENOMEM;
    // The math is done in 64 bits so a high page number cannot wrap before the limits are tested;
    // for example, pfn 0x1000 with 4 KiB pages gives phys 0x1000000 and start 0x81000000.
    u64 phys = (u64)pfn << PAGE_SHIFT;
    u64 start = KCORE_DIRECT_MAP + phys;
    if (phys >= 0x80000000ull || start > KCORE_RAM_LIMIT) {
        kfree(ent);
        return 1;
    }
    u64 size = (u64)nr_pages << PAGE_SHIFT;
    // For example, 2 MiB starting at 0xDFF00000 would end at 0xE0100000, so the size is cut to
    // 0x100000.
    if (start + size > KCORE_RAM_LIMIT)
        size = KCORE_RAM_LIMIT - start;
    ent->addr = (u32)start;
    ent->size = (u32)size;
    ent->type = KCORE_RAM;
    list_add_tail(&ent->link, head);
    return 0;
}

static void free_kclist_ents(struct list_head *head)
{
    struct kcore_area *pos, *tmp;
    // The safe iterator is needed because each node is freed while the walk is still on it.
    list_for_each_entry_safe(pos, tmp, head, link) {
        list_del(&pos->link);
        kfree(pos);
    }
}

// The new RAM list is built before the write lock is taken, since kmalloc with GFP_KERNEL may
// sleep. Under the lock, the old RAM areas are swapped for the new ones and the file size is
// recomputed. Replaced nodes are freed only after unlocking.
static int kcore_update_ram(void)
{
    LIST_HEAD(list);
    LIST_HEAD(garbage);
    unsigned long end_pfn = &max_pfn ? max_pfn : 0;
    int ret = walk_system_ram_range(0, end_pfn, &list, kclist_add_private);
    if (ret) {
        free_kclist_ents(&list);
        return -ENOMEM;
    }
    write_lock(&kclist_lock);
    // Two openers can both see the flag set. The first one to get the lock installs its list, and
    // the second one discards its own copy below.
    if (kcore_need_update) {
        struct kcore_area *pos, *tmp;
        list_for_each_entry_safe(pos, tmp, &kclist_head, link) {
            if (pos->type == KCORE_RAM || pos->type == KCORE_RAM_EXTRA)
                list_move(&pos->link, &garbage);
        }
        list_splice_tail(&list, &kclist_head);
    } else {
        list_splice(&list, &garbage);
    }
    kcore_need_update = 0;
    int nphdr;
    size_t elf_buflen;
    // This is computed under the write lock, so the size matches the list just installed.
    proc_root_kcore->size = (loff_t)get_kcore_size(&nphdr, &elf_buflen);
    write_unlock(&kclist_lock);
    free_kclist_ents(&garbage);
    return 0;
}

// The first area in list order that contains start is returned. Comparing start - addr with the
// size avoids the wrap of addr + size: an area at 0xFFFFF000 of size 0x1000 still matches
// 0xFFFFF800.
static struct kcore_area *kcore_find(u32 start) __requires_shared(kclist_lock)
{
    struct kcore_area *m;
    list_for_each_entry(m, &kclist_head, link) {
        if (start >= m->addr && start - m->addr < m->size)
            return m;
    }
    return nullptr;
}

// Offsets below elf_buflen are served from a header region rebuilt on each call, which lets a read
// start mid-header. Later offsets are read page by page from the area that covers each chunk's
// start. The bounce buffer in private_data holds one page, and no chunk exceeds a page.
static ssize_t read_kcore(struct file *file, char __user *buffer, size_t buflen, loff_t *fpos)
    __no_thread_safety_analysis
{
    char *buf = (char *)file->private_data;
    ssize_t acc = 0;
    int nphdr;
    size_t elf_buflen;

    read_lock(&kclist_lock);
    size_t size = get_kcore_size(&nphdr, &elf_buflen);
    // A zero-length read, or one at or past the end, returns 0, which is end of file.
    if (buflen == 0 || *fpos >= (loff_t)size) {
        read_unlock(&kclist_lock);
        return 0;
    }
    if (buflen > size - (size_t)*fpos)
        buflen = size - (size_t)*fpos;

    if (*fpos < (loff_t)elf_buflen) {
        size_t tsz = elf_buflen - (size_t)*fpos;
        if (buflen < tsz)
            tsz = buflen;
        // The lock is held: no sleeping allocation.
        char *elf_buf = (char *)kzalloc(elf_buflen, GFP_ATOMIC);
        if (!elf_buf) {
            read_unlock(&kclist_lock);
            return -ENOMEM;
        }
        // Building the header in the same lock hold as get_kcore_size keeps nphdr equal to the
        // number of program headers written.
        elf_kcore_store_hdr(elf_buf, nphdr, elf_buflen);
        read_unlock(&kclist_lock);
        if (copy_to_user(buffer, elf_buf + *fpos, tsz)) {
            kfree(elf_buf);
            return -EFAULT;
        }
        kfree(elf_buf);
        buflen -= tsz;
        *fpos += (loff_t)tsz;
        buffer += tsz;
        acc += (ssize_t)tsz;
        if (buflen == 0)
            return acc;
    } else {
        read_unlock(&kclist_lock);
    }

    // For example, fpos = elf_buflen + 0x5000 gives start = base + 0x5000.
    u32 start = (u32)((u64)*fpos - elf_buflen + KCORE_DIRECT_MAP);
    // The first chunk runs only to the end of its page, so later chunks are page-aligned; a start
    // 0x300 into a 4 KiB page gives 0xD00 bytes.
    size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
    if (tsz > buflen)
        tsz = buflen;
    while (buflen) {
        // The lock is held only for the lookup and released before touching user memory; only the
        // pointer's null test and the vmalloc flag are used after unlocking.
        read_lock(&kclist_lock);
        struct kcore_area *m = kcore_find(start);
        bool vmalloc_range = m && start >= VMALLOC_START && start < VMALLOC_END;
        read_unlock(&kclist_lock);
        if (!m) {
            if (clear_user(buffer, tsz))
                return -EFAULT;
        } else if (vmalloc_range) {
            // vread fills the holes between mappings with zeros, but past
            // the last mapping it writes nothing at all, and the bounce
            // buffer still holds the chunk before.
            if (!vread(buf, (char *)(uintptr_t)start, tsz))
                memset(buf, 0, tsz);
            if (copy_to_user(buffer, buf, tsz))
                return -EFAULT;
        } else {
            // An area need not be backed to its end: what cannot be read
            // reads as zeros rather than taking the kernel down.
            size_t left = probe_kernel_read_partial(buf, (const void *)(uintptr_t)start, tsz);
            size_t done = tsz - left;
            if (copy_to_user(buffer, buf, done))
                return -EFAULT;
            if (left && clear_user(buffer + done, left))
                return -EFAULT;
        }
        buflen -= tsz;
        *fpos += (loff_t)tsz;
        buffer += tsz;
        acc += (ssize_t)tsz;
        start += (u32)tsz;
        // After the first chunk, each chunk is a whole page or whatever remains.
        tsz = buflen > PAGE_SIZE ? PAGE_SIZE : buflen;
    }
    return acc;
}

static int open_kcore(struct inode *inode, struct file *filp)
{
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    // The page-sized bounce buffer read_kcore copies vmalloc and direct-map chunks through;
    // release_kcore frees it.
    filp->private_data = kmalloc(PAGE_SIZE, GFP_KERNEL);
    if (!filp->private_data)
        return -ENOMEM;
    if (kcore_need_update)
        kcore_update_ram();
    // The inode size is updated so stat reports the current length of the file.
    if (i_size_read(inode) != proc_root_kcore->size) {
        inode_lock(inode);
        i_size_write(inode, proc_root_kcore->size);
        inode_unlock(inode);
    }
    return 0;
}

static int release_kcore(struct inode *, struct file *file)
{
    kfree(file->private_data);
    return 0;
}

const struct file_operations proc_kcore_operations = {
    .llseek = default_llseek,
    .read = read_kcore,
    .open = open_kcore,
    .release = release_kcore,
};

// The vmalloc area is registered before the RAM list is built. The function returns 0 even when
// the entry could not be created, skipping the setup that needs proc_root_kcore, since
// kcore_update_ram writes through that pointer.
static int __init proc_kcore_init(void)
{
    proc_root_kcore = proc_create("kcore", S_IRUSR, nullptr, &proc_kcore_operations);
    if (!proc_root_kcore) {
        pr_err("couldn't create /proc/kcore\n");
        return 0;
    }
    kclist_add(&kcore_vmalloc, (void *)VMALLOC_START, VMALLOC_END - VMALLOC_START, KCORE_VMALLOC);
    kcore_update_ram();
    return 0;
}
fs_initcall(proc_kcore_init);

} // extern "C"
