// Taking exceptions: vectors, EPC and Cause, the loop detector and the firmware
// calls made from the ROM.
#include "cpu/cpu.h"

#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/core.h"

#include <cstdio>

namespace sim {

// Masks the code to 5 bits, so any value indexes the 32-entry table; codes without a name print as
// their number.
const char *exc_name(unsigned code)
{
    static const char *const names[32] = {
        "Int", "Mod", "TLBL", "TLBS", "AdEL", "AdES", "IBE", "DBE", "Sys", "Bp", "RI", "CpU",
        "Ov", "Tr", "MSAFPE", "FPE", "16", "17", "C2E", "TLBRI", "TLBXI", "MSADis", "MDMX",
        "WATCH", "MCheck", "Thread", "DSPDis", "GE", "28", "29", "CacheErr", "31"};
    return names[code & 31];
}

// A relocated thread uses its core-provided bases, with 0x200 added under BEV; otherwise BEV
// selects the ROM bootstrap address, and EBase supplies the base with its low 12 bits cleared.
uint32_t Cpu::vector_base(bool bev) const
{
    bool reloc = core_.vectors_relocated(id_);
    // The bootstrap vectors are the ROM's: with the cached upper-RAM window
    // over kseg1 (register 22 select 3 bit 12) they are reached through the
    // alias the ROM has in both address maps.
    if (bev)
        return reloc ? core_.relocated_base(id_) + 0x200 : (sel3_ & 0x1000) ? 0x9fc00200u : 0xbfc00200u;
    return reloc ? core_.normal_base(id_) : (ebase_ & 0xfffff000u);
}

// Must run before pc_ moves to the vector, since pc_ is recorded as the faulting PC; the same
// code, PC and BadVAddr again within 256 instructions counts as a repeat, and 10000 repeats in a
// row is fatal, while any other exception resets the count.
void Cpu::note_exception(unsigned code, uint32_t badva)
{
    exc_total_++;
    if (code == last_exc_code_ && pc_ == last_exc_pc_ && badva == last_exc_badva_ &&
        icount_ - last_exc_icount_ < 256) {
        if (++exc_repeats_ >= 10000) {
            char buf[160];
            std::snprintf(buf, sizeof(buf),
                          "exception loop: %s at pc %08x (BadVAddr %08x) taken %llu times in a row",
                          exc_name(code), pc_, badva, (unsigned long long)exc_repeats_);
            board_.fatal(*this, buf);
        }
    } else {
        exc_repeats_ = 0;
    }
    last_exc_code_ = code;
    last_exc_pc_ = pc_;
    last_exc_badva_ = badva;
    last_exc_icount_ = icount_;
}

void Cpu::exception(unsigned code, unsigned ce, bool refill)
{
    note_exception(code, badvaddr_);
    bool exl = status_ & kStExl;
    // With EXL already set, EPC and BD are kept, so a nested exception returns to the first one's
    // instruction; in a delay slot EPC is the branch (pc_ - 4), so the branch runs again.
    if (!exl) {
        epc_ = delay_ ? pc_ - 4 : pc_;
        cause_ = delay_ ? cause_ | kCaBd : cause_ & ~kCaBd;
    }
    last_exc_epc_ = epc_;
    // Replaces ExcCode (bits 2..6) and CE; for example code 10 becomes 10 << 2 = 0x28.
    cause_ = (cause_ & ~(0x7cu | (3u << kCaCeShift))) | (code << 2) | ((ce & 3) << kCaCeShift);
    bool bev = status_ & kStBev;
    uint32_t offset = 0x180;
    // A nested refill uses 0x180 like other exceptions; for example with EBase 0x80000000 and BEV
    // clear, a refill at EXL goes to 0x80000180.
    if (refill && !exl)
        offset = 0;
    else if (code == kExcInt && (cause_ & kCaIv))
        offset = 0x200;
    status_ |= kStExl;
    pc_ = vector_base(bev) + offset;
    npc_ = pc_ + 4;
    delay_ = false;
    update_mode();

    // A vector that is not memory, or memory with nothing in it, ends the run
    // here instead of running into whatever follows.
    uint32_t pa;
    uint32_t off;
    if (!debug_translate(pc_, Acc::Fetch, &pa)) {
        return;  // cannot happen for the unmapped segments vectors live in
    }
    PhysKind k = mem_.decode(pa, &off);
    char buf[200];
    if (k != PhysKind::Ram && k != PhysKind::Rom) {
        std::snprintf(buf, sizeof(buf),
                      "%s exception (EPC %08x, BadVAddr %08x) with BEV=%d: its vector %08x is not memory%s",
                      exc_name(code), epc_, badvaddr_, bev, pc_,
                      bev && !core_.vectors_relocated(id_) ? " (no firmware ROM)" : "");
        board_.fatal(*this, buf);
        return;
    }
    // The vector counts as empty only when all of its first four words are zero, read from the
    // pre-decoded page if the line is in the instruction cache model.
    bool empty = true;
    for (unsigned i = 0; i < 4 && empty; i++) {
        uint32_t o = off + 4 * i, w;
        if (flags_[o >> kLineShift] & kLineICached)
            w = caches_.code_page(o)->insn[(o & (kPageSize - 1)) >> 2].raw;
        else
            w = caches_.fetch_word(o);
        empty = w == 0;
    }
    if (empty) {
        std::snprintf(buf, sizeof(buf),
                      "%s exception (EPC %08x, BadVAddr %08x) with BEV=%d: its vector %08x holds no code",
                      exc_name(code), epc_, badvaddr_, bev, pc_);
        board_.fatal(*this, buf);
    }
}

void Cpu::tlb_exception(unsigned code, uint32_t va, bool refill)
{
    badvaddr_ = va;
    // Context keeps bits 31..23 and takes VA bits 31..13 into bits 22..4; EntryHi keeps its ASID.
    // For example VA 0x00402abc gives 0x2010 in Context and 0x00402000 in EntryHi.
    context_ = (context_ & 0xff800000u) | ((va >> 9) & 0x007ffff0u);
    entryhi_ = (va & 0xffffe000u) | (entryhi_ & 0xffu);
    exception(code, 0, refill);
}

void Cpu::address_error(uint32_t va, bool store)
{
    badvaddr_ = va;
    exception(store ? kExcAdes : kExcAdel);
}

std::string Cpu::last_exception() const
{
    if (!exc_total_)
        return "none";
    char buf[128];
    std::snprintf(buf, sizeof(buf), "%s at %08x (EPC %08x, BadVAddr %08x)", exc_name(last_exc_code_),
                  last_exc_pc_, last_exc_epc_, last_exc_badva_);
    return buf;
}

// The firmware handles the code for this thread, then force_break is called.
void Cpu::hostcall(uint32_t code)
{
    board_.firmware()->hostcall(*this, code);
    force_break();
}

} // namespace sim
