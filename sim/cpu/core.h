#pragma once
// The QMIPS core: two hardware threads over one set of caches, with the
// configuration that belongs to the core rather than to a thread.
//
// Hardware choices of this model (the kernel reads or writes all of them):
//  - PRId 0x0002A0rr: company 2, implementation 0xA0 (QMIPSK196), revision rr
//    (0x44 unless configured; 0x40-0x6F have the extended kernel segments).
//  - CPU clock kCpuHz (486 MHz); every instruction takes one cycle times the
//    clock divider, and the two threads share the pipeline: while both run,
//    their instructions are interleaved in quanta and each gets half of the
//    cycles, virtual time advancing by one cycle per instruction of either.
//    Count runs at half the clock, whatever the divider (register 22 select 0
//    bit 6 reads 1: "does not depend on the divisor").  A quantum is 64 to
//    575 instructions, drawn from a generator seeded by -seed; a thread that
//    runs alone runs until the next event.  WAIT leaves the pipeline to the
//    other thread, and when both wait time jumps to the next event.
//  - CP0 register 22 (core configuration):
//      select 0  core configuration; bit 6 fixed counter rate (read-only 1),
//                other bits stored (bits 16-17, 21, 23 have no effect here);
//      select 1  thread configuration, stored;
//      select 2  bit 0 releases TP1 from reset (clearing it holds TP1 in
//                reset again); other bits stored;
//      select 3  per thread: bit 31 is the reading thread (0 TP0, 1 TP1,
//                read-only); bit 9 makes 0x90000000-0x9FFFFFFF an uncached
//                window onto physical 0x10000000-0x1FFFFFFF (else it is part
//                of KSEG0); bit 12 makes 0xA0000000-0xBFFFFFFF a cached window
//                onto physical 0x20000000-0x3FFFFFFF (else it is KSEG1).  The
//                two are separate switches: clearing bit 12 alone gives the
//                firmware back its KSEG1 while the register window stays.
//                Bits 4-8, 10, 11 are stored.
//      select 5  clock control: bits 29-30 = log2 of the CPU clock divider,
//                in effect as soon as written; bit 28 stored;
//      select 6  core register block base (CBR), read-only: 0x1F000000;
//      selects 4, 7 stored.
//  - The core register block at CBR (256 KiB, inside the SoC register window,
//    so both 0x80000000|CBR and the uncached 0x9xxxxxxx window reach it):
//      +0x00000  control; writing bit 8 invalidates the read-ahead cache (the
//                bit reads back 0: the invalidation is immediate);
//      +0x00004, +0x0000c and the rest: stored words;
//      +0x30000  TP0 reset-vector control, +0x38000 TP1 reset-vector control.
//  - Reset-vector control word (0 after power-on):
//      bit 31     the vectors of this thread are relocated as below;
//      bit 29     a release of the thread from reset enters the relocated
//                 reset vector (else the ROM's 0xBFC00000);
//      bits 19-12 bits 31-24 of the relocated reset vector (base B);
//      bits 11-8  offset of the normal exception vectors from B in units of
//                 128 bytes; other bits are ignored.
//    0x80080800 gives B = 0x80000000: reset and NMI at B, the BEV vectors at
//    B + 0x200 (refill) and B + 0x380 (general, and the BEV interrupt vector
//    with Cause.IV clear), the normal vectors at B + 0x400: refill + 0x000,
//    cache error + 0x100, general + 0x180, interrupt + 0x200 with Cause.IV.
//    0xa0080800 is the same plus bit 29.  With bit 31 clear the thread uses
//    the architectural places: reset 0xBFC00000, BEV vectors 0xBFC00200 and
//    0xBFC00380 (the firmware ROM; 0x9FC00200/0x9FC00380 while select 3
//    bit 12 maps kseg1 onto upper RAM), normal vectors at EBase.  EBase itself is
//    stored but never moves vectors while a control word relocates them.
//    Before a thread's word is written, an exception with BEV set therefore
//    goes to the ROM: the firmware reports it, and on a board without
//    firmware the fetch from the empty ROM window is a fatal state.  A vector
//    in RAM that holds only zeros is reported as a fatal state too, instead
//    of sliding through zero-filled memory.
//  - Cache geometry, TLB: see cache.h and cpu.h (32 KiB 4-way caches of
//    64-byte lines; 32 TLB entries per thread).  KSEG0 is cacheable (K0 = 3)
//    from reset.
//  - PageGrain is one register for the core (RIE bit 31, XIE bit 30; no IEC:
//    read- and execute-inhibit violations raise TLBL).
//  - Cause bits 8 and 9 are one pair of bits for the core: both threads read
//    and write both; bit 8 raises line 0 on TP0 only, bit 9 line 1 on TP1 only.
#include "core/config.h"
#include "cpu/cache.h"
#include "cpu/cpu.h"

#include <map>
#include <memory>

namespace sim {

class Board;
class Memory;

constexpr uint32_t kCoreBlockBase = 0x1f000000;
constexpr uint32_t kCoreBlockSize = 0x40000;
constexpr uint32_t kRvcTp0 = 0x30000, kRvcTp1 = 0x38000;
constexpr uint32_t kPridBase = 0x0002a000;

class Core {
public:
    Core(Board &board, Memory &mem, const BoardConfig &cfg);

    Cpu &tp(unsigned i) { return *tp_[i]; }
    const Cpu &tp(unsigned i) const { return *tp_[i]; }
    Caches &caches() { return caches_; }
    uint32_t prid() const { return prid_; }

    // Power-on (or core power-up after deep standby): caches empty, control
    // words 0, TP0 at its reset vector, TP1 held in reset.
    void reset();

    // Core-wide CP0 state.
    uint32_t pagegrain() const { return pagegrain_; }
    void set_pagegrain(uint32_t v);
    uint32_t r22(unsigned sel) const { return r22_[sel & 7]; }
    void set_r22(unsigned sel, uint32_t v);
    unsigned clock_div() const { return 1u << ((r22_[5] >> 29) & 3); }
    uint32_t sw_ip() const { return sw_ip_; }
    void set_sw_ip(uint32_t bits);
    // How often a write raised thread t's software interrupt bit (bit 8 for
    // TP0, bit 9 for TP1) from clear to set, since the board was built (deep
    // standby keeps the count).
    uint64_t sw_raised(unsigned t) const { return sw_raised_[t & 1]; }

    // The reset-vector control word of thread t, decoded.
    uint32_t rvc(unsigned t) const { return rvc_[t]; }
    bool vectors_relocated(unsigned t) const { return rvc_[t] & 0x80000000u; }
    uint32_t relocated_base(unsigned t) const { return ((rvc_[t] >> 12) & 0xff) << 24; }
    uint32_t normal_base(unsigned t) const { return relocated_base(t) + ((rvc_[t] >> 8) & 0xf) * 128; }
    uint32_t reset_vector(unsigned t) const;

    // The core register block.
    uint32_t block_read(uint32_t off);
    void block_write(uint32_t off, uint32_t v, unsigned size);

    // Bookkeeping before a store reaches line `off` >> 6: reservations of the
    // other thread end, and the caches see a cached store.
    void before_store(uint32_t off, unsigned len, unsigned thread, bool cached);
    // A bus master or the host wrote memory.
    void external_write(uint32_t off, const void *src, uint32_t len, bool host);
    void reserve(unsigned thread, uint32_t line);
    void release(unsigned thread);

private:
    Board &board_;
    Memory &mem_;
    Caches caches_;
    std::unique_ptr<Cpu> tp_[2];
    uint32_t prid_;
    uint32_t pagegrain_ = 0;
    uint32_t r22_[8] = {};
    uint32_t sw_ip_ = 0;
    uint64_t sw_raised_[2] = {};
    uint32_t rvc_[2] = {};
    std::map<uint32_t, uint32_t> block_;
};

} // namespace sim
