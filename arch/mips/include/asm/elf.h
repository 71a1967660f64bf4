#pragma once
// The ELF records the architecture looks at when a program is loaded, and
// the floating-point checks the loader calls.
#include <karvo/compiler.h>
#include <karvo/types.h>

typedef struct elf32_hdr {
    unsigned char e_ident[16];
    u16 e_type;
    u16 e_machine;
    u32 e_version;
    u32 e_entry;
    u32 e_phoff;
    u32 e_shoff;
    u32 e_flags;
    u16 e_ehsize;
    u16 e_phentsize;
    u16 e_phnum;
    u16 e_shentsize;
    u16 e_shnum;
    u16 e_shstrndx;
} Elf32_Ehdr;
static_assert(sizeof(Elf32_Ehdr) == 52, "the ELF header");

typedef struct elf32_phdr {
    u32 p_type;
    u32 p_offset;
    u32 p_vaddr;
    u32 p_paddr;
    u32 p_filesz;
    u32 p_memsz;
    u32 p_flags;
    u32 p_align;
} Elf32_Phdr;
static_assert(sizeof(Elf32_Phdr) == 32, "the ELF program header");

#define EI_CLASS 4
#define ELFCLASS32 1
#define EF_MIPS_FP64 0x00000200u
#define EF_MIPS_NAN2008 0x00000400u
#define PT_MIPS_ABIFLAGS 0x70000003u
#define MIPS_ABI_FP_OLD_64 4
#define EXSTACK_DISABLE_X 1

// What the checks learn of one program and its interpreter.
struct arch_elf_state {
    int nan_2008;
    int fp_abi;
    int interp_fp_abi;
};
#define elf_fp_state arch_elf_state

struct file;

__BEGIN_DECLS
int arch_elf_pt_proc(void *ehdr, void *phdr, struct file *elf, bool is_interp, struct arch_elf_state *state);
int arch_check_elf(void *ehdr, bool has_interpreter, void *interp_ehdr, struct arch_elf_state *state);
void mips_set_personality_fp(struct arch_elf_state *state);
void mips_set_personality_nan(struct arch_elf_state *state);
int mips_elf_read_implies_exec(void *elf_ex, int exstack);
__END_DECLS
