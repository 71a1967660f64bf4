#pragma once
// What the board hands the architecture set-up: the physical memory map and
// the firmware's command line.
#include <karvo/compiler.h>
#include <karvo/init.h>
#include <karvo/types.h>

struct dentry;

#define BOOT_MEM_MAP_MAX 32

// Entry types.
#define BOOT_MEM_RAM 1
#define BOOT_MEM_ROM_DATA 2
#define BOOT_MEM_RESERVED 3
#define BOOT_MEM_INIT_RAM 4  // usable once the init sections are given back

struct boot_mem_map_entry {
    phys_addr_t addr;
    phys_addr_t size;
    long type;
};

// Entries keep the order in which they were added.
struct boot_mem_map {
    int nr_map;
    struct boot_mem_map_entry map[BOOT_MEM_MAP_MAX];
};

__BEGIN_DECLS

extern struct boot_mem_map boot_mem_map;
extern char arcs_cmdline[COMMAND_LINE_SIZE];
extern char mips_machine_name[64];
// The "mips" directory of debugfs, or null.
extern struct dentry *mips_debugfs_dir;

void add_memory_region(phys_addr_t start, phys_addr_t size, long type);
void detect_memory_region(phys_addr_t start, phys_addr_t sz_min, phys_addr_t sz_max);
void print_memory_map(void);

void setup_arch(char **cmdline_p);
void mips_set_machine_name(const char *name);
const char *mips_get_machine_name(void);

void time_init(void);

__END_DECLS
