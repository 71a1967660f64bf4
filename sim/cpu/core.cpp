/*
 * Builds one Caches and two hardware threads (TP0, TP1) that share the board, memory and those
 * caches, and keeps the core-wide CP0 state: PageGrain, register 22, the software interrupt pair
 * and the reset-vector control words. Reset empties the caches, clears that state, holds TP1 and
 * starts TP0, and only a rising select 2 bit 0 later releases TP1. Load-linked reservations live
 * as per-thread bits in the cache line flags: reserve and release set and clear them, and every
 * store path clears another thread's bit, and that thread's reservation, before the bytes change.
 * Stores then reach the caches' dirty-line and decoded-line bookkeeping through before_store and
 * external_write.
 */
#include "cpu/core.h"

#include "core/board.h"
#include "core/memory.h"

#include <cstring>

namespace sim {

// Only the low byte of the configured revision reaches PRId, under the fixed company and
// implementation fields.
Core::Core(Board &board, Memory &mem, const BoardConfig &cfg)
    : board_(board), mem_(mem), prid_(kPridBase | (cfg.cpu_revision & 0xff))
{
    // The caches are set up, in strict or loose mode, before the two threads that share them are
    // built.
    caches_.init(&mem, cfg.strict_icache);
    for (unsigned i = 0; i < 2; i++)
        tp_[i] = std::make_unique<Cpu>(board, *this, mem, caches_, i);
}

void Core::reset()
{
    caches_.reset();
    pagegrain_ = 0;
    for (auto &r : r22_)
        r = 0;
    // Select 0 bit 6 always reads 1, and select 6 holds the read-only core block base.
    r22_[0] = 0x40;  // fixed counter rate
    r22_[6] = kCoreBlockBase;
    sw_ip_ = 0;
    rvc_[0] = rvc_[1] = 0;
    block_.clear();
    // TP1 is held before TP0 is released and reset, so after power-on only TP0 runs.
    tp_[1]->hold_in_reset(true);
    tp_[0]->hold_in_reset(false);
    tp_[0]->reset();
}

uint32_t Core::reset_vector(unsigned t) const
{
    // Both bit 31 and bit 29 must be set: 0xa0080800 gives ((0xa0080800 >> 12) & 0xff) << 24 =
    // 0x80000000, while 0x80080800 still resets at the ROM.
    if ((rvc_[t] & 0xa0000000u) == 0xa0000000u)
        return relocated_base(t);
    return 0xbfc00000u;
}

void Core::set_pagegrain(uint32_t v)
{
    // Only RIE and XIE are kept, and PageGrain is shared, so a real change flushes the
    // translations of both threads.
    v &= 0xc0000000u;
    if (v == pagegrain_)
        return;
    pagegrain_ = v;
    for (auto &t : tp_)
        t->flush_translations();
}

void Core::set_r22(unsigned sel, uint32_t v)
{
    sel &= 7;
    switch (sel) {
    case 0:
        r22_[0] = v | 0x40;
        return;
    case 2: {
        // Only a change of bit 0 acts: a rising bit releases and resets TP1, a falling bit holds
        // it, and rewriting the same value leaves TP1 alone.
        bool was = r22_[2] & 1;
        r22_[2] = v;
        if ((v & 1) != was) {
            Cpu &tp1 = *tp_[1];
            if (v & 1) {
                tp1.hold_in_reset(false);
                tp1.reset();
            } else {
                tp1.hold_in_reset(true);
            }
        }
        return;
    }
    case 3:
        return;  // per thread, kept by the thread
    case 5:
        r22_[5] = v;
        for (auto &t : tp_)
            t->force_break();  // the divider applies from the next instruction
        return;
    case 6:
        return;  // read-only
    default:
        r22_[sel] = v;
    }
}

void Core::set_sw_ip(uint32_t bits)
{
    // Only bits going from clear to set count: old 1 and new 3 give raised 2, one more raise for
    // TP1.
    uint32_t raised = bits & ~sw_ip_ & 3;
    for (unsigned t = 0; t < 2; t++)
        if (raised & (1u << t))
            sw_raised_[t]++;
    sw_ip_ = bits & 3;
}

uint32_t Core::block_read(uint32_t off)
{
    off &= ~3u;
    if (off == kRvcTp0)
        return rvc_[0];
    if (off == kRvcTp1)
        return rvc_[1];
    // Any other offset reads what was last stored there, or 0 if it was never written.
    auto it = block_.find(off);
    return it == block_.end() ? 0 : it->second;
}

void Core::block_write(uint32_t off, uint32_t v, unsigned size)
{
    uint32_t word = off & ~3u;
    // A byte or halfword write is merged into the current word: offset 6, size 2 gives shift 16
    // and mask 0xffff0000.
    if (size < 4) {
        uint32_t shift = (off & 3) * 8, mask = (size == 1 ? 0xffu : 0xffffu) << shift;
        v = (block_read(word) & ~mask) | ((v << shift) & mask);
    }
    if (word == kRvcTp0) {
        rvc_[0] = v;
        return;
    }
    if (word == kRvcTp1) {
        rvc_[1] = v;
        return;
    }
    if (word == 0)
        v &= ~0x100u;  // read-ahead invalidate: done at once (the model has no read-ahead data)
    block_[word] = v;
}

void Core::reserve(unsigned thread, uint32_t line)
{
    // Releasing first clears the thread's old line bit, so each thread has a flag on at most one
    // line.
    release(thread);
    caches_.flags()[line] |= (uint8_t)(kLineLl0 << thread);
}

void Core::release(unsigned thread)
{
    Cpu &t = *tp_[thread];
    // The bit is cleared on the line the thread reports through ll_line().
    caches_.flags()[t.ll_line()] &= (uint8_t)~(kLineLl0 << thread);
}

void Core::before_store(uint32_t off, unsigned len, unsigned thread, bool cached)
{
    uint8_t *flags = caches_.flags();
    for (uint32_t line = off >> kLineShift; line <= (off + len - 1) >> kLineShift; line++) {
        uint8_t f = flags[line];
        for (unsigned t = 0; t < 2; t++)
            if (t != thread && (f & (kLineLl0 << t)) && tp_[t]->ll_line() == line) {
                tp_[t]->lose_reservation();
                flags[line] &= (uint8_t)~(kLineLl0 << t);
            }
        // Without the strict model every store keeps fetch coherent.
        if (cached || !caches_.strict())
            caches_.before_cached_store(line);
    }
}

void Core::external_write(uint32_t off, const void *src, uint32_t len, bool host)
{
    if (!len)
        return;
    uint8_t *flags = caches_.flags();
    for (uint32_t line = off >> kLineShift; line <= (off + len - 1) >> kLineShift; line++)
        for (unsigned t = 0; t < 2; t++)
            if ((flags[line] & (kLineLl0 << t)) && tp_[t]->ll_line() == line) {
                tp_[t]->lose_reservation();
                flags[line] &= (uint8_t)~(kLineLl0 << t);
            }
    // Host writes, and every write in loose mode, forget dirty copies and decoded lines over the
    // range; a strict device write only updates the copies behind dirty lines, so fetch keeps the
    // old decode until an invalidate.
    if (host || !caches_.strict()) {
        std::memcpy(mem_.at(off), src, len);
        caches_.host_wrote(off, len);
    } else {
        caches_.wrote_behind(off, src, len);
        std::memcpy(mem_.at(off), src, len);
    }
}

} // namespace sim
