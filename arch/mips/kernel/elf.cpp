// What the ELF loader asks the architecture: the program's NaN encoding
// must be one this CPU or its emulator serves, the interpreter's must match
// it, and the new program's FCSR follows it.  The FP ABI numbers are
// recorded; the register mode does not change per program here.
#include <karvo/bug.h>
#include <karvo/errno.h>
#include <karvo/fs.h>
#include <karvo/sched.h>
#include <asm/cpu-info.h>
#include <asm/elf.h>

#define ELIBBAD 84
#define FPU_CSR_NAN2008 (1u << 18)
#define FPU_CSR_ABS2008 (1u << 19)
#define ABIFLAGS_SIZE 24

extern "C" {
extern int mips_use_nan_legacy;
extern int mips_use_nan_2008;
ssize_t kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count) __weak;

// Runs once per program header, for the program or, with is_interp, for its interpreter; the FP
// ABI goes to the matching state field.
int arch_elf_pt_proc(void *_ehdr, void *_phdr, struct file *elf, bool is_interp, struct arch_elf_state *state)
{
    const Elf32_Ehdr *ehdr = (const Elf32_Ehdr *)_ehdr;
    const Elf32_Phdr *phdr = (const Elf32_Phdr *)_phdr;
    int *abi = is_interp ? &state->interp_fp_abi : &state->fp_abi;

    // Tested before the header type, so every header of a 32-bit FP64 object sets the old 64-bit
    // ABI; an ABI flags record read later replaces it.
    if (ehdr->e_ident[EI_CLASS] == ELFCLASS32 && (ehdr->e_flags & EF_MIPS_FP64))
        *abi = MIPS_ABI_FP_OLD_64;
    if (phdr->p_type != PT_MIPS_ABIFLAGS)
        return 0;
    if (phdr->p_filesz < ABIFLAGS_SIZE)
        return -EINVAL;
    if (!kernel_read)
        return -EIO;
    unsigned char abiflags[ABIFLAGS_SIZE];
    ssize_t ret = kernel_read(elf, phdr->p_offset, (char *)abiflags, sizeof(abiflags));
    if (ret < 0)
        return (int)ret;
    // A short read, e.g. 10 of 24 bytes, is an I/O error; otherwise byte 7 of the record becomes
    // the FP ABI.
    if (ret != ABIFLAGS_SIZE)
        return -EIO;
    *abi = abiflags[7];
    return 0;
}

// nan_2008 is set before the interpreter check, so it holds the program's encoding even when
// -ELIBBAD is returned.
int arch_check_elf(void *_ehdr, bool has_interpreter, void *_interp_ehdr, struct arch_elf_state *state)
{
    const Elf32_Ehdr *ehdr = (const Elf32_Ehdr *)_ehdr;
    const Elf32_Ehdr *interp = (const Elf32_Ehdr *)_interp_ehdr;
    u32 flags = ehdr->e_flags;
    if (flags & EF_MIPS_NAN2008) {
        if (!mips_use_nan_2008)
            return -ENOEXEC;
        state->nan_2008 = 1;
    } else {
        if (!mips_use_nan_legacy)
            return -ENOEXEC;
        state->nan_2008 = 0;
    }
    // XOR keeps only the bits that differ: a 2008-NaN program with a legacy interpreter leaves
    // EF_MIPS_NAN2008 set, giving -ELIBBAD; interp is read only when has_interpreter.
    if (has_interpreter && ((interp->e_flags ^ flags) & EF_MIPS_NAN2008))
        return -ELIBBAD;
    return 0;
}

void mips_set_personality_fp(struct arch_elf_state *state)
{
}

// Starts from the boot CPU's default FCSR; 2008 NaN adds NAN2008 and ABS2008 only where fpu_msk31
// leaves them unmasked, so masked bits keep the default.
void mips_set_personality_nan(struct arch_elf_state *state)
{
    struct cpuinfo_mips *c = &boot_cpu_data;
    current->thread.fpu.fcr31 = c->fpu_csr31;
    switch (state->nan_2008) {
    case 0:
        break;
    case 1:
        if (!(c->fpu_msk31 & FPU_CSR_NAN2008))
            current->thread.fpu.fcr31 |= FPU_CSR_NAN2008;
        if (!(c->fpu_msk31 & FPU_CSR_ABS2008))
            current->thread.fpu.fcr31 |= FPU_CSR_ABS2008;
        break;
    default:
        BUG();
    }
}

int mips_elf_read_implies_exec(void *elf_ex, int exstack)
{
    // With a non-executable stack, readable memory is executable only on CPUs without
    // cpu_has_rixi.
    if (exstack != EXSTACK_DISABLE_X)
        return 1;
    return !cpu_has_rixi;
}

} // extern "C"
