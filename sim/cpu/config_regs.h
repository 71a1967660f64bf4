#pragma once
// The fixed and writable bits of the thread's configuration and control
// registers, shared by reset and the CP0 moves.
#include "cpu/cpu.h"

#include <cstdint>

namespace sim {

// Config registers.  Config1: 32 TLB entries, I- and D-cache 128 sets x 64
// bytes x 4 ways, watch registers, no FPU, no performance counters, no EJTAG.
constexpr uint32_t kCp0Config0Fixed = 0x80000000u | (1u << 10) | (1u << 7);  // M, AR=1 (r2), MT=1 (TLB)
constexpr uint32_t kCp0Config1 = 0x80000000u | ((kTlbEntries - 1) << 25) | (1u << 22) | (5u << 19) |
                              (3u << 16) | (1u << 13) | (5u << 10) | (3u << 7) | (1u << 3);
constexpr uint32_t kCp0Config2 = 0x80000000u;
constexpr uint32_t kCp0Config3 = 0x80000000u | (1u << 12);  // RXI; no ULRI, VInt, VEIC, MT, DSP
constexpr uint32_t kCp0Config4 = 0x80000000u;                // no KScratch, no TLBINV, no extended ASID
constexpr uint32_t kCp0Config5 = 0;

constexpr uint32_t kStatusWritable = 0xf878ff1fu;
constexpr uint32_t kEntryLoMask = 0xc3ffffffu;  // RI XI, PFN 25:6, C D V G; bits 26-29 read as 0

} // namespace sim
