// The loader of 32-bit little-endian MIPS ELF programs: static and
// position-independent executables with or without a program interpreter,
// libraries for uselib, and the initial stack every new program receives.
#include <asm/cpu.h>
#include <asm/elf.h>
#include <asm/mmu.h>
#include <asm/ptrace.h>
#include <asm/uaccess.h>
#include <asm/vdso.h>
#include <karvo/binfmts.h>
#include <karvo/cred.h>
#include <karvo/err.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/init.h>
#include <karvo/kernel.h>
#include <karvo/mm.h>
#include <karvo/mman.h>
#include <karvo/random.h>
#include <karvo/rwsem.h>
#include <karvo/sched.h>
#include <karvo/slab.h>
#include <karvo/string.h>
#include <karvo/uaccess.h>

extern "C" {
void fput(struct file *file) __weak;
unsigned long arch_align_stack(unsigned long sp);
unsigned long arch_randomize_brk(struct mm_struct *mm);
unsigned long arch_mmap_rnd(void);
void start_thread(struct pt_regs *regs, unsigned long pc, unsigned long sp);
int cap_bprm_secureexec(struct binprm *bprm);
extern const struct mips_abi mips_abi;
extern uid_t overflowuid __weak;
extern gid_t overflowgid __weak;
int elf_core_dump(struct coredump_params *cprm) __weak;
int load_elf_binary(struct binprm *bprm);
int load_elf_library(struct file *file);
unsigned int get_random_int(void) __weak;
extern struct binfmt elf_format;
}

namespace {

constexpr u32 PT_LOAD = 1;
constexpr u32 PT_INTERP = 3;
constexpr u32 PT_GNU_STACK = 0x6474e551;
constexpr u32 PT_LOPROC = 0x70000000;
constexpr u32 PT_HIPROC = 0x7fffffff;
constexpr u32 PF_X = 1, PF_W = 2, PF_R = 4;
constexpr u16 ET_EXEC = 2, ET_DYN = 3;
constexpr u16 EM_MIPS = 8;
constexpr u32 kArchFlagsForbidden = 0xe220; // n32, 64-bit FP registers, a non-o32 ABI
constexpr unsigned long kDynBase = 0x55555554ul;
constexpr unsigned long kUserEnd = 0x80000000ul;
constexpr unsigned long kMapProgram = 0x6002ul;   // private, deny-write, executable
constexpr unsigned long kMapInterp = 0x2002ul;
constexpr unsigned long kMapFixed = 0x10ul;
constexpr unsigned int kPersonaNoRandomize = 0x0040000u;
constexpr unsigned int kPersonaReadImpliesExec = 0x0400000u;
constexpr unsigned int kPersonaMapPageZero = 0x0100000u;

constexpr unsigned int TIF_HYBRID_FPREGS_BIT = 28;
constexpr unsigned int TIF_32BIT_FPREGS_BIT = 27;

enum {
    AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7,
    AT_FLAGS = 8, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15,
    AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25, AT_EXECFN = 31, AT_SYSINFO_EHDR = 33,
};

// Any value at or above 0x80000000 fails, which covers both addresses outside user space and
// negative error codes returned as unsigned long, so a single test rejects both kinds of result.
bool bad_addr(unsigned long x)
{
    return x >= kUserEnd;
}

bool elf_check_arch(const Elf32_Ehdr *h)
{
    return h->e_ident[EI_CLASS] == ELFCLASS32 && h->e_machine == EM_MIPS && !(h->e_flags & kArchFlagsForbidden);
}

bool elf_magic(const Elf32_Ehdr *h)
{
    return memcmp(h->e_ident, "\177ELF", 4) == 0;
}

// Segments are mapped from the file rather than copied, so a file whose operations lack mmap
// cannot be loaded.
bool can_mmap(struct file *f)
{
    return f->f_op && f->f_op->mmap;
}

// Converts segment permission bits one by one; for example p_flags 5 (PF_R|PF_X) gives
// PROT_READ|PROT_EXEC, and 0 gives no access.
int make_prot(u32 p_flags)
{
    int prot = 0;
    if (p_flags & PF_R)
        prot |= PROT_READ;
    if (p_flags & PF_W)
        prot |= PROT_WRITE;
    if (p_flags & PF_X)
        prot |= PROT_EXEC;
    return prot;
}

// Both ends are rounded up to pages, and only a real gap is mapped anonymously; for example
// 0x10234..0x10800 becomes 0x11000..0x11000, so nothing is mapped, but brk and start_brk are still
// set to 0x11000.
int set_brk(unsigned long start, unsigned long end)
{
    start = PAGE_ALIGN(start);
    end = PAGE_ALIGN(end);
    if (end > start) {
        int error = vm_brk(start, end - start);
        if (error)
            return error;
    }
    current->mm->start_brk = current->mm->brk = end;
    return 0;
}

// Clears from elf_bss to the end of its page, so the file bytes that share a page with the start
// of bss read as zero; for example 0x10234 clears 0xdcc bytes, and a page-aligned value clears
// nothing.
int padzero(unsigned long elf_bss)
{
    unsigned long nbyte = elf_bss & (PAGE_SIZE - 1);
    if (nbyte) {
        nbyte = PAGE_SIZE - nbyte;
        if (clear_user((void __user *)elf_bss, nbyte))
            return -EFAULT;
    }
    return 0;
}

} // namespace

extern "C" {

// Measures from the page of the first loadable segment to the end of the last one, taken in table
// order, which ELF keeps ascending by address; for example first p_vaddr 0x400123 and last p_vaddr
// 0x410000 with p_memsz 0x2000 give 0x412000 - 0x400000 = 0x12000. Returns 0 when there is no
// PT_LOAD.
unsigned long total_mapping_size(const Elf32_Phdr *cmds, int nr)
{
    int first = -1, last = -1;
    for (int i = 0; i < nr; i++) {
        if (cmds[i].p_type == PT_LOAD) {
            last = i;
            if (first == -1)
                first = i;
        }
    }
    if (first == -1)
        return 0;
    return cmds[last].p_vaddr + cmds[last].p_memsz - (cmds[first].p_vaddr & PAGE_MASK);
}

unsigned long elf_map(struct file *filep, unsigned long addr, const Elf32_Phdr *eppnt, int prot, int type,
                      unsigned long total_size)
{
    // The mapping starts at the page holding p_vaddr, so the in-page offset is added to the length
    // and taken off the file offset; for example p_vaddr 0x400123, p_offset 0x123, p_filesz 0x1000
    // gives offset 0 and size 0x2000 with 4 KiB pages.
    unsigned long size = eppnt->p_filesz + (eppnt->p_vaddr & ~PAGE_MASK);
    unsigned long off = eppnt->p_offset - (eppnt->p_vaddr & ~PAGE_MASK);
    addr &= PAGE_MASK;
    size = PAGE_ALIGN(size);
    // A segment with no file bytes and a page-aligned address maps nothing, and returns the
    // requested address as if it had succeeded.
    if (!size)
        return addr;
    unsigned long map_addr;
    // When a total size is given, the whole span is reserved in one call so later segments can be
    // placed fixed inside it; the part past this segment's file pages is then unmapped again.
    if (total_size) {
        total_size = PAGE_ALIGN(total_size);
        map_addr = vm_mmap(filep, addr, total_size, (unsigned long)prot, (unsigned long)type, off);
        if (!IS_ERR_VALUE(map_addr))
            vm_munmap(map_addr + size, total_size - size);
    } else {
        map_addr = vm_mmap(filep, addr, size, (unsigned long)prot, (unsigned long)type, off);
    }
    return map_addr;
}

// The program-header table: 32-byte entries, 1 to 128 of them.
Elf32_Phdr *load_elf_phdrs(const Elf32_Ehdr *elf_ex, struct file *elf_file)
{
    if (elf_ex->e_phentsize != sizeof(Elf32_Phdr))
        return nullptr;
    // e_phnum is 16 bits, so the product cannot overflow; the size limit then bounds the count.
    unsigned int size = elf_ex->e_phnum * (unsigned int)sizeof(Elf32_Phdr);
    if (size == 0 || size > 4096)
        return nullptr;
    Elf32_Phdr *phdata = (Elf32_Phdr *)kmalloc(size, GFP_KERNEL);
    if (!phdata)
        return nullptr;
    // A short read or an error both give nullptr, and callers turn that into their own error code.
    ssize_t ret = kernel_read(elf_file, elf_ex->e_phoff, (char *)phdata, size);
    if (ret != (ssize_t)size) {
        kfree(phdata);
        return nullptr;
    }
    return phdata;
}

} // extern "C"

namespace {

// The initial stack: random bytes and the platform name below the strings,
// then the auxiliary vector, the environment and argument pointers and
// argc, the stack pointer a multiple of 16.
int create_elf_tables(struct binprm *bprm, const Elf32_Ehdr *exec, unsigned long load_addr,
                      unsigned long interp_load_addr, unsigned long e_entry)
{
    struct mm_struct *mm = current->mm;
    // Starts just below the argument and environment strings that setup_arg_pages left at arg_top.
    unsigned long p = arch_align_stack(bprm->arg_top);
    const char *k_platform = __elf_platform;
    unsigned long u_platform = 0;
    // The platform string is copied with its NUL; AT_PLATFORM is added further down only when this
    // string exists.
    if (k_platform) {
        size_t len = strlen(k_platform) + 1;
        p -= len;
        u_platform = p;
        if (copy_to_user((void __user *)u_platform, k_platform, len))
            return -EFAULT;
    }
    unsigned char k_rand_bytes[16];
    // get_random_bytes is tested before the call, so when it is not linked the 16 AT_RANDOM bytes
    // are zero.
    if (get_random_bytes)
        get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
    else
        memset(k_rand_bytes, 0, sizeof(k_rand_bytes));
    p -= sizeof(k_rand_bytes);
    unsigned long u_rand_bytes = p;
    if (copy_to_user((void __user *)u_rand_bytes, k_rand_bytes, sizeof(k_rand_bytes)))
        return -EFAULT;

    const struct cred *cred = current->cred;
    // An id of (uid_t)-1 is reported as overflowuid, or as 65534 when overflowuid is not linked;
    // any other id passes through unchanged.
    auto show_uid = [](uid_t u) -> unsigned long { return u == (uid_t)-1 ? (&overflowuid ? overflowuid : 65534) : u; };
    auto show_gid = [](gid_t g) -> unsigned long { return g == (gid_t)-1 ? (&overflowgid ? overflowgid : 65534) : g; };
    unsigned long *elf_info = mm->saved_auxv;
    int ei_index = 0;
    // The copy kept in mm->saved_auxv is cleared first so that unused slots after AT_NULL stay
    // zero.
    memset(elf_info, 0, sizeof(mm->saved_auxv));
    // Each entry takes two consecutive slots, id then value, so ei_index counts longs rather than
    // entries.
    auto new_aux = [&](unsigned long id, unsigned long val) {
        elf_info[ei_index++] = id;
        elf_info[ei_index++] = val;
    };
    new_aux(AT_SYSINFO_EHDR, (unsigned long)mm->context.vdso);
    new_aux(AT_HWCAP, elf_hwcap);
    new_aux(AT_PAGESZ, PAGE_SIZE);
    new_aux(AT_CLKTCK, 100);
    // The program headers are found at load_addr plus e_phoff, so this relies on load_addr being
    // the address where file offset 0 is mapped.
    new_aux(AT_PHDR, load_addr + exec->e_phoff);
    new_aux(AT_PHENT, sizeof(Elf32_Phdr));
    new_aux(AT_PHNUM, exec->e_phnum);
    new_aux(AT_BASE, interp_load_addr);
    new_aux(AT_FLAGS, 0);
    new_aux(AT_ENTRY, e_entry);
    new_aux(AT_UID, show_uid(cred->uid));
    new_aux(AT_EUID, show_uid(cred->euid));
    new_aux(AT_GID, show_gid(cred->gid));
    new_aux(AT_EGID, show_gid(cred->egid));
    new_aux(AT_SECURE, (unsigned long)cap_bprm_secureexec(bprm));
    new_aux(AT_RANDOM, u_rand_bytes);
    new_aux(AT_EXECFN, bprm->execfn_addr);
    if (k_platform)
        new_aux(AT_PLATFORM, u_platform);
    if (bprm->exec_flags & BINPRM_FLAGS_EXECFD)
        new_aux(AT_EXECFD, bprm->execfd);
    // The terminator is counted in ei_index, so it is copied to the stack along with the other
    // entries.
    new_aux(AT_NULL, 0);

    int argc = bprm->argc, envc = bprm->envc;
    // The slot count is argc pointers plus NULL, envc pointers plus NULL, and one more for argc
    // itself.
    unsigned long items = (unsigned long)(argc + 1) + (unsigned long)(envc + 1) + 1;
    // Worked example: argc 2, envc 1, no platform and no execfd gives 18 aux entries (36 longs)
    // and 6 items, so 168 bytes; p 0x7fff1000 gives 0x7fff0f58, rounded down to 0x7fff0f50.
    unsigned long sp = (p - (unsigned long)ei_index * 4 - items * 4) & ~15ul;
    // The caller reads arg_top as the stack pointer for the new thread.
    bprm->arg_top = sp;

    // find_extend_vma grows the stack mapping if it is needed to cover sp; without a mapping
    // nothing can be written.
    struct vm_area_struct *vma = find_extend_vma(mm, sp);
    if (!vma)
        return -EFAULT;

    unsigned long __user *up = (unsigned long __user *)sp;
    if (put_user((unsigned long)argc, up++))
        return -EFAULT;
    // The argument strings lie one after another from arg_start, so each pointer is the running
    // address s. It advances by strnlen_user's length, which includes the NUL. A result of 0 means
    // a fault, and a result above MAX_ARG_STRLEN means no NUL was found.
    unsigned long s = mm->arg_start;
    mm->arg_end = mm->arg_start;
    while (argc-- > 0) {
        if (put_user(s, up++))
            return -EFAULT;
        long len = strnlen_user((const char __user *)s, MAX_ARG_STRLEN);
        if (!len || len > (long)MAX_ARG_STRLEN)
            return -EINVAL;
        s += (unsigned long)len;
    }
    if (put_user(0ul, up++))
        return -EFAULT;
    // The environment strings start right where the argument strings end.
    mm->arg_end = mm->env_start = s;
    while (envc-- > 0) {
        if (put_user(s, up++))
            return -EFAULT;
        long len = strnlen_user((const char __user *)s, MAX_ARG_STRLEN);
        if (!len || len > (long)MAX_ARG_STRLEN)
            return -EINVAL;
        s += (unsigned long)len;
    }
    if (put_user(0ul, up++))
        return -EFAULT;
    mm->env_end = s;
    // The auxiliary vector goes directly after the NULL that ends envp, as the last part of the
    // table.
    if (copy_to_user(up, elf_info, (unsigned long)ei_index * 4))
        return -EFAULT;
    return 0;
}

// Maps the interpreter's loadable segments; returns its load address
// (or an error value at or above 0x80000000).
unsigned long load_elf_interp(const Elf32_Ehdr *interp_elf_ex, struct file *interpreter,
                              unsigned long *interp_map_addr, unsigned long no_base,
                              const Elf32_Phdr *interp_elf_phdata)
{
    unsigned long load_addr = 0;
    int load_addr_set = 0;
    unsigned long last_bss = 0, elf_bss = 0;
    unsigned long error = (unsigned long)-EINVAL;

    // An error here is returned as -1, which bad_addr in the caller rejects.
    if (interp_elf_ex->e_type != ET_EXEC && interp_elf_ex->e_type != ET_DYN)
        return (unsigned long)-1;
    if (!elf_check_arch(interp_elf_ex) || !can_mmap(interpreter))
        return (unsigned long)-1;
    // Zero means the interpreter has no PT_LOAD segment.
    unsigned long total_size = total_mapping_size(interp_elf_phdata, interp_elf_ex->e_phnum);
    if (!total_size)
        return (unsigned long)-EINVAL;

    const Elf32_Phdr *eppnt = interp_elf_phdata;
    for (int i = 0; i < interp_elf_ex->e_phnum; i++, eppnt++) {
        if (eppnt->p_type != PT_LOAD)
            continue;
        int elf_type = (int)kMapInterp;
        int prot = make_prot(eppnt->p_flags);
        unsigned long vaddr = eppnt->p_vaddr;
        // ET_EXEC images and every segment after the first are mapped at fixed addresses. With
        // no_base set, the first ET_DYN segment gets load_addr = -vaddr, so it is requested at
        // address 0 and vm_mmap picks where it goes; for example vaddr 0x1000 gives load_addr
        // -0x1000.
        if (interp_elf_ex->e_type == ET_EXEC || load_addr_set)
            elf_type |= (int)kMapFixed;
        else if (no_base && interp_elf_ex->e_type == ET_DYN)
            load_addr = (unsigned long)-(long)vaddr;

        unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, eppnt, prot, elf_type, total_size);
        // Only the first mapping reserves the whole span; the later fixed mappings land inside it.
        total_size = 0;
        // Only the first mapping's address is recorded, because the slot is written only while it
        // is still 0.
        if (!*interp_map_addr)
            *interp_map_addr = map_addr;
        error = map_addr;
        // Error codes are passed up unchanged, and an address at or above 0x80000000 that is not
        // an error becomes -EINVAL.
        if (bad_addr(map_addr))
            return IS_ERR_VALUE(map_addr) ? map_addr : (unsigned long)-EINVAL;

        if (!load_addr_set && interp_elf_ex->e_type == ET_DYN) {
            // The base is the actual mapping address minus the segment's page; for example
            // map_addr 0x77f00000 with vaddr 0x400 gives 0x77f00000. Every later segment uses this
            // base.
            load_addr = map_addr - (vaddr & PAGE_MASK);
            load_addr_set = 1;
        }
        unsigned long k = load_addr + eppnt->p_vaddr;
        // The size test is written as TASK_SIZE - p_memsz < k so that it cannot wrap the way k +
        // p_memsz could.
        if (bad_addr(k) || eppnt->p_filesz > eppnt->p_memsz || eppnt->p_memsz > TASK_SIZE ||
            TASK_SIZE - eppnt->p_memsz < k)
            return (unsigned long)-ENOMEM;
        // elf_bss tracks the highest end of the file-backed bytes and last_bss the highest end in
        // memory; the gap between them becomes bss.
        k = load_addr + eppnt->p_vaddr + eppnt->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        k = load_addr + eppnt->p_memsz + eppnt->p_vaddr;
        if (k > last_bss)
            last_bss = k;
    }
    // The tail of the last file page is zeroed, and only the whole pages past it are mapped
    // anonymously.
    if (padzero(elf_bss))
        return (unsigned long)-EFAULT;
    elf_bss = PAGE_ALIGN(elf_bss);
    last_bss = PAGE_ALIGN(last_bss);
    if (last_bss > elf_bss) {
        int e = vm_brk(elf_bss, last_bss - elf_bss);
        if (e)
            return (unsigned long)(long)e;
    }
    (void)error;
    // This is the interpreter's base, not its entry point; the caller adds e_entry.
    return load_addr;
}

struct loader_state {
    Elf32_Ehdr elf_ex;
    Elf32_Ehdr interp_elf_ex;
};

} // namespace

extern "C" {

int load_elf_binary(struct binprm *bprm)
{
    struct file *interpreter = nullptr;
    unsigned long load_addr = 0, load_bias = 0;
    int load_addr_set = 0;
    char *elf_interpreter = nullptr;
    unsigned long error;
    Elf32_Phdr *elf_ppnt, *elf_phdata, *interp_elf_phdata = nullptr;
    unsigned long elf_bss, elf_brk;
    int retval, i;
    unsigned long elf_entry;
    unsigned long interp_load_addr = 0;
    unsigned long start_code, end_code, start_data, end_data;
    unsigned long reloc_func_desc = 0;
    int executable_stack = EXSTACK_DEFAULT;
    bool has_interp = false;
    struct pt_regs *regs = task_pt_regs(current);
    struct arch_elf_state arch_state = {-1, -1, -1};

    // Both headers are kept on the heap and freed at out on every path.
    struct loader_state *loc = (struct loader_state *)kmalloc(sizeof(*loc), GFP_KERNEL);
    if (!loc)
        return -ENOMEM;
    // bprm->header holds the file's first bytes, already read before this handler runs.
    memcpy(&loc->elf_ex, bprm->header, sizeof(loc->elf_ex));

    retval = -ENOEXEC;
    if (!elf_magic(&loc->elf_ex))
        goto out;
    if (loc->elf_ex.e_type != ET_EXEC && loc->elf_ex.e_type != ET_DYN)
        goto out;
    if (!elf_check_arch(&loc->elf_ex) || !can_mmap(bprm->file))
        goto out;

    elf_phdata = load_elf_phdrs(&loc->elf_ex, bprm->file);
    if (!elf_phdata)
        goto out;

    elf_ppnt = elf_phdata;
    elf_bss = 0;
    elf_brk = 0;
    start_code = ~0ul;
    end_code = 0;
    start_data = 0;
    end_data = 0;

    // Only the first PT_INTERP is used; the break stops the scan after it.
    for (i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
        if (elf_ppnt->p_type != PT_INTERP)
            continue;
        retval = -ENOEXEC;
        // The interpreter path, with its NUL, must be 2 to 4096 bytes long.
        if (elf_ppnt->p_filesz > 4096 || elf_ppnt->p_filesz < 2)
            goto out_free_ph;
        retval = -ENOMEM;
        elf_interpreter = (char *)kmalloc(elf_ppnt->p_filesz, GFP_KERNEL);
        if (!elf_interpreter)
            goto out_free_ph;
        {
            ssize_t r = kernel_read(bprm->file, elf_ppnt->p_offset, elf_interpreter, elf_ppnt->p_filesz);
            if (r != (ssize_t)elf_ppnt->p_filesz) {
                retval = r < 0 ? (int)r : -EIO;
                goto out_free_interp;
            }
        }
        retval = -ENOEXEC;
        // The path must end with a NUL inside its segment, so open_exec never reads past the
        // buffer.
        if (elf_interpreter[elf_ppnt->p_filesz - 1] != '\0')
            goto out_free_interp;
        interpreter = open_exec(elf_interpreter);
        retval = (int)PTR_ERR(interpreter);
        if (IS_ERR(interpreter))
            goto out_free_interp;
        would_dump(bprm, interpreter);
        has_interp = true;
        {
            // The interpreter's header is read here but only checked after the stack-flag pass, in
            // the block at the first elf_interpreter test below.
            ssize_t r = kernel_read(interpreter, 0, (char *)&loc->interp_elf_ex, sizeof(loc->interp_elf_ex));
            if (r != (ssize_t)sizeof(loc->interp_elf_ex)) {
                retval = r < 0 ? (int)r : -EIO;
                goto out_free_dentry;
            }
        }
        break;
    }

    // A second pass: PT_GNU_STACK sets whether the stack is executable, and processor-specific
    // entries of the program feed arch_state.
    elf_ppnt = elf_phdata;
    for (i = 0; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
        switch (elf_ppnt->p_type) {
        case PT_GNU_STACK:
            executable_stack = (elf_ppnt->p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
            break;
        default:
            if (elf_ppnt->p_type >= PT_LOPROC && elf_ppnt->p_type <= PT_HIPROC) {
                retval = arch_elf_pt_proc(&loc->elf_ex, elf_ppnt, bprm->file, false, &arch_state);
                if (retval)
                    goto out_free_dentry;
            }
            break;
        }
    }

    if (elf_interpreter) {
        retval = -ELIBBAD;
        if (!elf_magic(&loc->interp_elf_ex) || !elf_check_arch(&loc->interp_elf_ex))
            goto out_free_dentry;
        interp_elf_phdata = load_elf_phdrs(&loc->interp_elf_ex, interpreter);
        if (!interp_elf_phdata)
            goto out_free_dentry;
        elf_ppnt = interp_elf_phdata;
        for (i = 0; i < loc->interp_elf_ex.e_phnum; i++, elf_ppnt++) {
            if (elf_ppnt->p_type >= PT_LOPROC && elf_ppnt->p_type <= PT_HIPROC) {
                // The interpreter's processor-specific entries go into the same arch_state, with
                // true marking them as the interpreter's.
                retval = arch_elf_pt_proc(&loc->interp_elf_ex, elf_ppnt, interpreter, true, &arch_state);
                if (retval)
                    goto out_free_dentry;
            }
        }
    }

    // arch_check_elf judges the program and interpreter states together; this is the last failure
    // after which the old program is still intact.
    retval = arch_check_elf(&loc->elf_ex, elf_interpreter != nullptr, &loc->interp_elf_ex, &arch_state);
    if (retval)
        goto out_free_dentry;

    retval = flush_old_exec(bprm);
    if (retval)
        goto out_free_dentry;

    // From here on the old program is gone: an error kills the process.
    clear_bit(TIF_HYBRID_FPREGS_BIT, &current_thread_info()->flags);
    set_bit(TIF_32BIT_FPREGS_BIT, &current_thread_info()->flags);
    // The thread always runs with the o32 ABI and 32-bit FP registers, since elf_check_arch
    // rejected the other ABIs.
    current->thread.abi = &mips_abi;
    mips_set_personality_nan(&arch_state);
    // A non-zero low byte resets the whole personality, flags included; for example 0x0400001
    // becomes 0, while 0x0400000 is kept.
    if (current->personality & 0xff)
        current->personality = 0;
    if (mips_elf_read_implies_exec(&loc->elf_ex, executable_stack))
        current->personality |= kPersonaReadImpliesExec;
    // PF_RANDOMIZE is set only when the personality does not forbid it and randomize_va_space is
    // non-zero; the stack, load bias and brk below all depend on it.
    if (!(current->personality & kPersonaNoRandomize) && randomize_va_space)
        current->flags |= PF_RANDOMIZE;

    setup_new_exec(bprm);
    install_exec_creds(bprm);

    {
        // The random term lowers the stack top by 0 to 2047 pages, so with 4 KiB pages by up to
        // 0x7ff000 bytes.
        unsigned long stack_top = STACK_TOP_EXEC;
        if ((current->flags & PF_RANDOMIZE) && !(current->personality & kPersonaNoRandomize) &&
            get_random_int)
            stack_top -= (get_random_int() & 0x7ff) << PAGE_SHIFT;
        retval = setup_arg_pages(bprm, stack_top, executable_stack);
    }
    if (retval < 0)
        goto out_free_dentry;
    // This is set early for the mapping code below and set again at the end, once
    // create_elf_tables has moved arg_top.
    current->mm->start_stack = bprm->arg_top;

    // The third pass maps each loadable segment. elf_bss, elf_brk and the code and data bounds
    // stay unbiased until after the loop.
    for (i = 0, elf_ppnt = elf_phdata; i < loc->elf_ex.e_phnum; i++, elf_ppnt++) {
        int elf_prot, elf_flags;
        unsigned long k, vaddr;
        unsigned long total_size = 0;

        if (elf_ppnt->p_type != PT_LOAD)
            continue;

        // Before the next segment is mapped, the bss left by earlier segments gets its brk pages
        // and zeroed partial page. The zeroing is clamped to the bss size; for example elf_bss
        // 0x10234 and elf_brk 0x10300 clear 0xcc bytes, not 0xdcc.
        if (elf_brk > elf_bss) {
            retval = set_brk(elf_bss + load_bias, elf_brk + load_bias);
            if (retval)
                goto out_free_dentry;
            unsigned long bss = elf_bss + load_bias;
            unsigned long nbyte = bss & (PAGE_SIZE - 1);
            if (nbyte) {
                nbyte = PAGE_SIZE - nbyte;
                if (nbyte > elf_brk - elf_bss)
                    nbyte = elf_brk - elf_bss;
                // A failure to zero is not fatal: the region may be read-only.
                (void)clear_user((void __user *)bss, nbyte);
            }
        }

        elf_prot = make_prot(elf_ppnt->p_flags);
        elf_flags = (int)kMapProgram;
        vaddr = elf_ppnt->p_vaddr;
        if (loc->elf_ex.e_type == ET_EXEC || load_addr_set) {
            elf_flags |= (int)kMapFixed;
        } else if (loc->elf_ex.e_type == ET_DYN) {
            // Only the first ET_DYN segment sets the bias, and total_size reserves the whole image
            // so the fixed mappings of the later segments fit. For example vaddr 0 without
            // randomization gives 0x55555554 & PAGE_MASK = 0x55555000 with 4 KiB pages.
            load_bias = kDynBase - vaddr;
            if (current->flags & PF_RANDOMIZE)
                load_bias += arch_mmap_rnd();
            load_bias &= PAGE_MASK;
            total_size = total_mapping_size(elf_phdata, loc->elf_ex.e_phnum);
            if (!total_size) {
                retval = -EINVAL;
                goto out_free_dentry;
            }
        }

        error = elf_map(bprm->file, load_bias + vaddr, elf_ppnt, elf_prot, elf_flags, total_size);
        // elf_map returns either an address or a negative error, and bad_addr catches both an
        // error and an address outside user space.
        if (bad_addr(error)) {
            retval = IS_ERR_VALUE(error) ? (int)(long)error : -EINVAL;
            goto out_free_dentry;
        }

        // load_addr is where file offset 0 would lie. For ET_DYN the bias is corrected by how far
        // vm_mmap moved the mapping from the requested page; for example a request at 0x55555000
        // placed at 0x55560000 adds 0xb000.
        if (!load_addr_set) {
            load_addr_set = 1;
            load_addr = elf_ppnt->p_vaddr - elf_ppnt->p_offset;
            if (loc->elf_ex.e_type == ET_DYN) {
                load_bias += error - ((load_bias + vaddr) & PAGE_MASK);
                load_addr += load_bias;
                reloc_func_desc = load_bias;
            }
        }
        // start_code is the lowest segment start and start_data the highest; both are biased after
        // the loop.
        k = elf_ppnt->p_vaddr;
        if (k < start_code)
            start_code = k;
        if (start_data < k)
            start_data = k;

        // The bounds test is the same as the interpreter's: file size no larger than memory size,
        // with no wrap past TASK_SIZE.
        if (bad_addr(k) || elf_ppnt->p_filesz > elf_ppnt->p_memsz || elf_ppnt->p_memsz > TASK_SIZE ||
            TASK_SIZE - elf_ppnt->p_memsz < k) {
            retval = -EINVAL;
            goto out_free_dentry;
        }

        k = elf_ppnt->p_vaddr + elf_ppnt->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        // Only segments marked executable raise end_code, but every segment raises end_data and
        // elf_bss.
        if ((elf_ppnt->p_flags & PF_X) && end_code < k)
            end_code = k;
        if (end_data < k)
            end_data = k;
        k = elf_ppnt->p_vaddr + elf_ppnt->p_memsz;
        if (k > elf_brk)
            elf_brk = k;
    }
    (void)reloc_func_desc;

    // The bias is applied once to the entry point and to every bound gathered in the loop; for
    // ET_EXEC it is 0.
    loc->elf_ex.e_entry += load_bias;
    elf_bss += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    retval = set_brk(elf_bss, elf_brk);
    if (retval)
        goto out_free_dentry;
    // padzero runs only when there is bss, so a file that ends mid-page with no bss is left alone.
    if (elf_bss != elf_brk && padzero(elf_bss)) {
        retval = -EFAULT;
        goto out_free_dentry;
    }

    if (elf_interpreter) {
        unsigned long interp_map_addr = 0;
        // load_bias is passed as no_base: for a biased ET_DYN program it is non-zero, so vm_mmap
        // picks where the interpreter goes.
        elf_entry = load_elf_interp(&loc->interp_elf_ex, interpreter, &interp_map_addr, load_bias,
                                    interp_elf_phdata);
        // The first test adds e_entry only to a valid base; the second test rejects an error from
        // the load or a sum that reaches 0x80000000.
        if (!bad_addr(elf_entry)) {
            interp_load_addr = elf_entry;
            elf_entry += loc->interp_elf_ex.e_entry;
        }
        if (bad_addr(elf_entry)) {
            retval = IS_ERR_VALUE(elf_entry) ? (int)(long)elf_entry : -EINVAL;
            goto out_free_dentry;
        }
        // The interpreter's file and path are not needed once the interpreter is mapped; they are
        // cleared so the error labels do not release them a second time.
        allow_write_access(interpreter);
        fput(interpreter);
        interpreter = nullptr;
        kfree(elf_interpreter);
        elf_interpreter = nullptr;
    } else {
        elf_entry = loc->elf_ex.e_entry;
        if (bad_addr(elf_entry)) {
            retval = -EINVAL;
            goto out_free_dentry;
        }
    }

    kfree(interp_elf_phdata);
    interp_elf_phdata = nullptr;
    kfree(elf_phdata);
    elf_phdata = nullptr;

    set_binfmt(&elf_format);
    // The extra pages are set up before the tables are built, because AT_SYSINFO_EHDR reads
    // mm->context.vdso.
    retval = arch_setup_additional_pages(bprm, has_interp);
    // The program headers are already freed at this point, so errors go straight to out.
    if (retval < 0)
        goto out;

    retval = create_elf_tables(bprm, &loc->elf_ex, load_addr, interp_load_addr, loc->elf_ex.e_entry);
    if (retval < 0)
        goto out;

    current->mm->end_code = end_code;
    current->mm->start_code = start_code;
    current->mm->start_data = start_data;
    current->mm->end_data = end_data;
    // arg_top now holds the final stack pointer that create_elf_tables aligned to 16.
    current->mm->start_stack = bprm->arg_top;

    // brk is randomized only at randomize_va_space level 2 or above, and it replaces the value
    // set_brk stored.
    if ((current->flags & PF_RANDOMIZE) && randomize_va_space > 1) {
        current->mm->brk = current->mm->start_brk = arch_randomize_brk(current->mm);
        current->brk_randomized = true;
    }
    if (current->personality & kPersonaMapPageZero)
        (void)vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_FIXED | MAP_PRIVATE, 0);

    // Registers 1 to 28, 30 and 31 are cleared, and start_thread sets the pc and the stack
    // pointer.
    for (i = 1; i <= 28; i++)
        regs->regs[i] = 0;
    regs->regs[30] = 0;
    regs->regs[31] = 0;
    start_thread(regs, elf_entry, bprm->arg_top);
    retval = 0;
// Both success and errors after the headers are freed leave through here, which frees only loc.
out:
    kfree(loc);
    return retval;

// The labels fall through in reverse order of setup: the interpreter's headers and file, then its
// path, then the program headers. Each pointer is either nullptr or still owned here.
out_free_dentry:
    kfree(interp_elf_phdata);
    if (interpreter) {
        allow_write_access(interpreter);
        fput(interpreter);
    }
out_free_interp:
    kfree(elf_interpreter);
out_free_ph:
    kfree(elf_phdata);
    goto out;
}

int load_elf_library(struct file *file)
{
    Elf32_Ehdr elf_ex;
    int retval = -ENOEXEC;
    ssize_t r = kernel_read(file, 0, (char *)&elf_ex, sizeof(elf_ex));
    if (r != (ssize_t)sizeof(elf_ex))
        return -ENOEXEC;
    // Only an ET_EXEC file with at most two program headers is accepted.
    if (!elf_magic(&elf_ex) || elf_ex.e_type != ET_EXEC || elf_ex.e_phnum > 2 || !elf_check_arch(&elf_ex) ||
        !can_mmap(file))
        return -ENOEXEC;

    unsigned int size = elf_ex.e_phnum * (unsigned int)sizeof(Elf32_Phdr);
    // With e_phnum 0 a 1-byte buffer is allocated; the PT_LOAD count below then rejects the file.
    Elf32_Phdr *elf_phdata = (Elf32_Phdr *)kmalloc(size ? size : 1, GFP_KERNEL);
    if (!elf_phdata)
        return -ENOMEM;
    Elf32_Phdr *eppnt = elf_phdata;
    r = kernel_read(file, elf_ex.e_phoff, (char *)eppnt, size);
    if (r != (ssize_t)size)
        goto out_free_ph;

    {
        // There must be exactly one PT_LOAD, which also guarantees the while loop below finds it
        // inside the table.
        int j = 0;
        for (int i = 0; i < elf_ex.e_phnum; i++)
            if (elf_phdata[i].p_type == PT_LOAD)
                j++;
        if (j != 1)
            goto out_free_ph;
    }
    while (eppnt->p_type != PT_LOAD)
        eppnt++;

    {
        unsigned long addr = eppnt->p_vaddr & PAGE_MASK;
        // The segment is mapped at its own page address, readable, writable and executable; any
        // result other than that address counts as a failure.
        unsigned long mapped =
            vm_mmap(file, addr, eppnt->p_filesz + (eppnt->p_vaddr & ~PAGE_MASK), PROT_READ | PROT_WRITE | PROT_EXEC,
                    MAP_FIXED | MAP_PRIVATE | MAP_DENYWRITE, eppnt->p_offset - (eppnt->p_vaddr & ~PAGE_MASK));
        if (mapped != addr) {
            retval = (int)(long)mapped;
            goto out_free_ph;
        }
        // As with a program: the tail of the last file page is zeroed, and pages up to p_vaddr +
        // p_memsz are added anonymously.
        unsigned long len = eppnt->p_filesz + eppnt->p_vaddr;
        if (padzero(len)) {
            retval = -EFAULT;
            goto out_free_ph;
        }
        len = PAGE_ALIGN(len);
        unsigned long bss = eppnt->p_memsz + eppnt->p_vaddr;
        if (bss > len) {
            retval = vm_brk(len, bss - len);
            if (retval)
                goto out_free_ph;
        }
        retval = 0;
    }
out_free_ph:
    kfree(elf_phdata);
    return retval;
}

// core_dump is declared weak, so it may be null when no core dump code is linked.
struct binfmt elf_format = {
    .lh = {},
    .module = nullptr,
    .load_binary = load_elf_binary,
    .load_shlib = load_elf_library,
    .core_dump = elf_core_dump,
    .min_coredump = PAGE_SIZE,
};

int __init init_elf_binfmt(void)
{
    // It runs at core_initcall time, so ELF programs can be run as soon as the first exec happens.
    register_binfmt(&elf_format);
    return 0;
}
core_initcall(init_elf_binfmt);

} // extern "C"
