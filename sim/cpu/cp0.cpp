// The CP0 moves, ERET and RDHWR.
#include "cpu/cpu.h"

#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/config_regs.h"
#include "cpu/core.h"

namespace sim {

uint32_t Cpu::random_read() const
{
    // With every entry wired Random stays at the top entry; otherwise it counts down from the top
    // once per instruction since Wired was written: 32 entries, Wired 8 give span 24, so 0
    // instructions read 31, 23 read 8, and 24 read 31 again.
    if (wired_ >= kTlbEntries)
        return kTlbEntries - 1;
    uint32_t span = kTlbEntries - wired_;
    return kTlbEntries - 1 - (uint32_t)((icount_ - random_base_) % span);
}

uint32_t Cpu::cause_read() const
{
    // IP bits 8-9 come from the core-wide pair, the hardware lines fill the rest, and a pending
    // timer sets bit 15 and TI; whatever Cause stores in 8-15 and TI is replaced.
    uint32_t ip = (core_.sw_ip() << 8) | hw_lines_ | (ti_ ? 0x8000u : 0);
    return (cause_ & ~(0xff00u | kCaTi)) | ip | (ti_ ? (uint32_t)kCaTi : 0u);
}

uint32_t Cpu::mfc0(unsigned reg, unsigned sel)
{
    // Register and select form one key, e.g. Config1 is 16 << 3 | 1 = 129.
    switch (reg << 3 | (sel & 7)) {
    case 0 << 3: return index_;
    case 1 << 3: return random_read();
    case 2 << 3: return entrylo0_;
    case 3 << 3: return entrylo1_;
    case 4 << 3: return context_;
    case 5 << 3: return pagemask_;
    case 5 << 3 | 1: return core_.pagegrain();
    case 6 << 3: return wired_;
    case 7 << 3: return hwrena_;
    case 8 << 3: return badvaddr_;
    case 9 << 3: return count_read();
    case 10 << 3: return entryhi_;
    case 11 << 3: return compare_;
    case 12 << 3: return status_;
    case 12 << 3 | 1: return intctl_;
    case 13 << 3: return cause_read();
    case 14 << 3: return epc_;
    case 15 << 3: return core_.prid();
    case 15 << 3 | 1: return ebase_;
    case 16 << 3: return config0_;
    case 16 << 3 | 1: return kCp0Config1;
    case 16 << 3 | 2: return kCp0Config2;
    case 16 << 3 | 3: return kCp0Config3;
    case 16 << 3 | 4: return kCp0Config4;
    case 16 << 3 | 5: return kCp0Config5;
    case 16 << 3 | 7: return config7_;
    case 17 << 3: return ll_line_ << 2;  // LLAddr: physical address >> 4 of the line
    case 28 << 3: return taglo_;
    case 28 << 3 | 1: return datalo_;
    case 29 << 3: return taghi_;
    case 29 << 3 | 1: return datahi_;
    case 30 << 3: return errorepc_;
    case 31 << 3: return desave_;
    }
    if (reg == 18 && sel < kWatchPairs)
        return watchlo_[sel];
    if (reg == 19 && sel < kWatchPairs)
        return watchhi_[sel];
    // Select 3 is per thread, the other register 22 selects belong to the core.
    if (reg == 22)
        return sel == 3 ? sel3_ : core_.r22(sel);
    return 0;  // unimplemented registers read as zero
}

void Cpu::mtc0(unsigned reg, unsigned sel, uint32_t v)
{
    switch (reg << 3 | (sel & 7)) {
    // The probe-failure bit 31 is kept and the index wraps: writing 33 stores 1.
    case 0 << 3: index_ = (index_ & 0x80000000u) | (v % kTlbEntries); return;
    case 2 << 3: entrylo0_ = v & kEntryLoMask; return;
    case 3 << 3: entrylo1_ = v & kEntryLoMask; return;
    // Only the PTEBase bits 31:23 are writable; BadVPN2 keeps its value.
    case 4 << 3: context_ = (context_ & 0x007fffffu) | (v & 0xff800000u); return;
    case 5 << 3: pagemask_ = v & 0x1fffe000u; return;
    case 5 << 3 | 1: core_.set_pagegrain(v); return;
    case 6 << 3:
        // Writing Wired restarts the Random countdown at the top entry.
        wired_ = v % kTlbEntries;
        random_base_ = icount_;
        return;
    case 7 << 3: hwrena_ = v & 0xfu; return;
    case 9 << 3:
        // With Cause.DC set the frozen value is replaced; otherwise the bias is chosen so that
        // now() / count_ticks_ plus the bias equals v at this instant.
        if (cause_ & kCaDc)
            count_frozen_ = v;
        else
            count_bias_ = v - (uint32_t)(now() / count_ticks_);
        timer_changed();
        return;
    case 10 << 3:
        entryhi_ = v & 0xffffe0ffu;
        // The ASID is kept with bit 8 set and shifted left by 2, and fetch is flushed.
        asid_key_ = (0x100u | (entryhi_ & 0xffu)) << 2;
        flush_fetch();
        return;
    case 11 << 3:
        compare_ = v;
        // Writing Compare clears the pending timer interrupt.
        ti_ = false;
        timer_changed();
        return;
    case 12 << 3:
        status_ = (status_ & ~kStatusWritable) | (v & kStatusWritable);
        update_mode();
        force_break();
        return;
    case 12 << 3 | 1: intctl_ = 0xe0000000u | (v & 0x3e0u); return;
    case 13 << 3: {
        uint32_t was = cause_;
        // Only IV, WP and DC are writable here, and IP bits 8-9 go to the core pair.
        uint32_t mask = kCaIv | kCaWp | kCaDc;
        cause_ = (cause_ & ~mask) | (v & mask);
        core_.set_sw_ip((v >> 8) & 3);
        // Setting DC captures the current count into the frozen value, and clearing it recomputes
        // the bias so counting resumes from the frozen value.
        if ((was ^ cause_) & kCaDc) {
            if (cause_ & kCaDc)
                count_frozen_ = (uint32_t)(now() / count_ticks_) + count_bias_;
            else
                count_bias_ = count_frozen_ - (uint32_t)(now() / count_ticks_);
            timer_changed();
        }
        force_break();
        return;
    }
    case 14 << 3: epc_ = v; return;
    // Bit 31 is forced to 1, bits 29:12 come from v, and the low bits hold this thread's number.
    case 15 << 3 | 1: ebase_ = 0x80000000u | (v & 0x3ffff000u) | id_; return;
    case 16 << 3: {
        uint32_t was = config0_;
        // Only K0 in bits 2:0 is writable, and a change flushes the translations.
        config0_ = kCp0Config0Fixed | (v & 7);
        if (was != config0_)
            flush_translations();
        return;
    }
    case 16 << 3 | 7: config7_ = v; return;
    case 28 << 3: taglo_ = v; return;
    case 28 << 3 | 1: datalo_ = v; return;
    case 29 << 3: taghi_ = v; return;
    case 29 << 3 | 1: datahi_ = v; return;
    case 30 << 3: errorepc_ = v; return;
    case 31 << 3: desave_ = v; return;
    }
    if ((reg == 18 || reg == 19) && sel < kWatchPairs) {
        if (reg == 18)
            watchlo_[sel] = v;
        else
            watchhi_[sel] = (watchhi_[sel] & 0x80000000u) | (v & 0x40ff0ff8u) |
                            (watchhi_[sel] & 7 & ~v);  // status bits clear when written 1
        // watch_any_ is rebuilt from the enable bits of every pair after each write.
        watch_any_ = false;
        for (unsigned i = 0; i < kWatchPairs; i++)
            watch_any_ |= (watchlo_[i] & 7) != 0;
        flush_translations();
        return;
    }
    if (reg == 22) {
        if (sel == 3) {
            uint32_t was = sel3_;
            // Bit 31 always reads this thread's number, and a change of bit 9 or 12 remaps the
            // windows, so translations are flushed.
            sel3_ = (id_ << 31) | (v & 0x7fffffffu);
            if ((was ^ sel3_) & 0x1200u)
                flush_translations();
        } else {
            core_.set_r22(sel, v);
        }
    }
}

uint32_t Cpu::cp0(unsigned reg, unsigned sel) const
{
    return const_cast<Cpu *>(this)->mfc0(reg, sel);
}

void Cpu::set_cp0(unsigned reg, unsigned sel, uint32_t v)
{
    // The firmware and the harness set up state the hardware would not let
    // software write directly (BadVAddr, Cause's exception fields).
    switch (reg << 3 | sel) {
    case 8 << 3: badvaddr_ = v; return;
    case 13 << 3:
        // This path writes Cause's exception fields directly but keeps TI from the current state,
        // while IP bits 8-9 go to the core pair.
        cause_ = (cause_ & kCaTi) | (v & ~(0xff00u | kCaTi));
        core_.set_sw_ip((v >> 8) & 3);
        return;
    }
    mtc0(reg, sel, v);
}

void Cpu::eret()
{
    // ERL takes precedence over EXL in choosing the return address and the bit to clear.
    if (status_ & kStErl) {
        pc_ = errorepc_;
        status_ &= ~kStErl;
    } else {
        pc_ = epc_;
        status_ &= ~kStExl;
    }
    npc_ = pc_ + 4;
    delay_ = false;
    // ERET cancels any load-linked reservation and clears its flag on the line.
    if (ll_bit_)
        core_.release(id_);
    ll_bit_ = false;
    update_mode();
    force_break();
}

void Cpu::deferred_watch()
{
    // A watch match at exception level waits in Cause.WP until the level is left.
    if ((cause_ & kCaWp) && !(status_ & (kStExl | kStErl)))
        exception(kExcWatch);
}

bool Cpu::rdhwr(unsigned reg, uint32_t *v)
{
    if (reg > 3)
        return false;  // no user-local register (Config3.ULRI = 0) and nothing else
    // User mode needs the matching HWREna bit unless CU0 is set.
    if (!kernel_ && !(status_ & kStCu0) && !(hwrena_ & (1u << reg)))
        return false;
    switch (reg) {
    case 0: *v = id_; break;
    case 1: *v = kLineSize; break;
    case 2: *v = count_read(); break;
    // Register 3 reads 2: Count advances once every two cycles, and register 1 gives the line size
    // as the SYNCI step.
    case 3: *v = 2; break;
    }
    return true;
}

} // namespace sim
