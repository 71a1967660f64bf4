// What the architecture adds to an ELF core dump: nothing here.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct coredump_params;
struct elf32_phdr;

extern "C" {

int elf_core_extra_phdrs(void)
{
    return 0;
}

int elf_core_write_extra_phdrs(struct coredump_params *cprm, loff_t offset)
{
    return 1;
}

int elf_core_write_extra_data(struct coredump_params *cprm)
{
    return 1;
}

size_t elf_core_extra_data_size(void)
{
    return 0;
}

} // extern "C"
