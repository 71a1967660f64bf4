#pragma once
// The record of the sysinfo call, as user space sees it.
#include <karvo/compiler.h>
#include <karvo/types.h>

struct sysinfo {
    long uptime;
    unsigned long loads[3];
    unsigned long totalram;
    unsigned long freeram;
    unsigned long sharedram;
    unsigned long bufferram;
    unsigned long totalswap;
    unsigned long freeswap;
    unsigned short procs;
    unsigned short pad;
    unsigned long totalhigh;
    unsigned long freehigh;
    unsigned int mem_unit;
    char _f[8];
};
static_assert(sizeof(struct sysinfo) == 64, "the o32 sysinfo record");

__BEGIN_DECLS
// Figures in bytes with a unit of 1 when RAM plus swap fits 32 bits in
// bytes; otherwise left in their unit.
void sysinfo_normalise(struct sysinfo *info);
__END_DECLS
