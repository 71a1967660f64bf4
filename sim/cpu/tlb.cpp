// Address translation: the segments, the TLB match and the TLB instructions.
#include "cpu/cpu.h"

#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/core.h"

namespace sim {

namespace {

// Whether an entry (EntryHi `hi`, PageMask `mask`, global bit `g`) matches
// `key`, an EntryHi-shaped VPN2 and ASID: the VPN2 bits above the page pair
// agree, and the ASIDs agree unless the entry is global.
inline bool tlb_match(uint32_t hi, uint32_t mask, bool g, uint32_t key)
{
    // Bits below 13 and the PageMask bits are ignored, and the & drops the ASID. With PageMask 0,
    // bits 13..31 are compared, covering a pair of 4 KiB pages.
    if ((hi ^ key) & ~(mask | 0x1fffu) & 0xffffe000u)
        return false;
    return g || ((hi ^ key) & 0xffu) == 0;
}

} // namespace

// Scans every entry, and the first match wins. The method is const, but when `raise` is set it
// raises the exception through a cast-away `this`. A miss passes true to `tlb_exception`; an
// invalid, inhibited or clean entry passes false.
bool Cpu::tlb_lookup(uint32_t va, Acc acc, Xlat *x, bool raise, uint32_t report_va) const
{
    Cpu *self = const_cast<Cpu *>(this);
    uint32_t key = (va & 0xffffe000u) | (entryhi_ & 0xff);
    unsigned code = acc == Acc::Store ? kExcTlbs : kExcTlbl;
    for (unsigned i = 0; i < kTlbEntries; i++) {
        const TlbEntry &e = tlb_[i];
        if (!tlb_match(e.hi, e.pagemask, e.g, key))
            continue;
        // Size of one page of the pair. With PageMask 0 it is 0x2000 >> 1 = 0x1000, and va bit 12
        // picks `lo[1]`.
        uint32_t half = ((e.pagemask | 0x1fffu) + 1) >> 1;
        uint32_t lo = e.lo[(va & half) ? 1 : 0];
        if (!(lo & 2)) {
            if (raise)
                self->tlb_exception(code, report_va, false);
            return false;
        }
        uint32_t pg = core_.pagegrain();
        // The inhibit bits (31 and 30 of EntryLo) count only when the same bits are set in
        // PageGrain.
        x->read_inhibit = (lo & 0x80000000u) && (pg & 0x80000000u);
        x->exec_inhibit = (lo & 0x40000000u) && (pg & 0x40000000u);
        if ((acc == Acc::Load && x->read_inhibit) || (acc == Acc::Fetch && x->exec_inhibit)) {
            if (raise)
                self->tlb_exception(kExcTlbl, report_va, false);
            return false;
        }
        x->writable = lo & 4;
        if (acc == Acc::Store && !x->writable) {
            if (raise)
                self->tlb_exception(kExcMod, report_va, false);
            return false;
        }
        uint32_t c = (lo >> 3) & 7;
        x->cached = c != 2 && c != 7;
        // The PFN field (bits 6..25) becomes a byte address, aligned down to the page size, with
        // the offset within the page added.
        x->pa = ((((lo >> 6) & 0xfffffu) << 12) & ~(half - 1)) | (va & (half - 1));
        x->any_asid = e.g;
        x->mapped = true;
        return true;
    }
    if (raise)
        self->tlb_exception(code, report_va, true);
    return false;
}

bool Cpu::translate(uint32_t va, Acc acc, Xlat *x, bool raise, uint32_t report_va)
{
    *x = Xlat{};
    if (!kernel_) {
        bool super = ((status_ >> 3) & 3) == 1;
        if (!(va < 0x80000000u || (super && (va >> 29) == 6))) {
            if (raise)
                address_error(report_va, acc == Acc::Store);
            return false;
        }
    } else if (va >= 0x80000000u && va < 0xc0000000u) {
        // The cacheability of this segment follows Config0 bits 0..2; values 2 and 7 mean
        // uncached.
        unsigned k0 = config0_ & 7;
        bool k0_cached = k0 != 2 && k0 != 7;
        switch (va >> 28) {
        case 0x8:
            x->pa = va - 0x80000000u;
            x->cached = k0_cached;
            break;
        case 0x9:
            x->pa = va - 0x80000000u;
            x->cached = (sel3_ & 0x200) ? false : k0_cached;
            break;
        default:
            // The 0xa and 0xb segments: bit 0x1000 of `sel3_` maps them cached at va - 0x80000000,
            // otherwise uncached at va - 0xa0000000.
            if (sel3_ & 0x1000) {
                x->pa = va - 0x80000000u;
                x->cached = true;
            } else {
                x->pa = va - 0xa0000000u;
                x->cached = false;
            }
        }
        return true;
    }
    if (va < 0x80000000u && (status_ & kStErl)) {
        x->pa = va;
        x->cached = false;
        return true;
    }
    return tlb_lookup(va, acc, x, raise, report_va);
}

bool Cpu::debug_translate(uint32_t va, Acc acc, uint32_t *pa) const
{
    Xlat x;
    if (!const_cast<Cpu *>(this)->translate(va, acc, &x, false, va))
        return false;
    *pa = x.pa;
    return true;
}

// Builds the entry from the CP0 registers. G is set only when both EntryLo G bits are set, and
// EntryHi bits 8..12 are dropped. The old entry's soft-table slots are cleared before it is
// replaced.
bool Cpu::tlb_write(unsigned i)
{
    i %= kTlbEntries;
    TlbEntry n;
    n.pagemask = pagemask_;
    n.hi = entryhi_ & 0xffffe0ffu;
    n.g = entrylo0_ & entrylo1_ & 1;
    n.lo[0] = entrylo0_ & ~1u;
    n.lo[1] = entrylo1_ & ~1u;
    for (unsigned j = 0; j < kTlbEntries; j++) {
        if (j == i)
            continue;
        const TlbEntry &e = tlb_[j];
        // Compares with the union of both masks, and global when either entry is global, so any
        // overlap counts as a match.
        if (!tlb_match(e.hi, e.pagemask | n.pagemask, e.g || n.g, n.hi))
            continue;
        // Two entries would match one address: machine check, entry unwritten.
        status_ |= kStTs;
        exception(kExcMcheck);
        return false;
    }
    const TlbEntry &old = tlb_[i];
    uint32_t span = old.pagemask | 0x1fffu;
    uint32_t first = old.hi & ~span & 0xffffe000u;
    // Entries spanning more than 64 pages flush every translation. For example, PageMask 0 gives
    // span 0x1fff: two pages, cleared one by one.
    if (span + 1 > 64 * kPageSize) {
        flush_translations();
    } else {
        // Testing `va - first` rather than `va` keeps the loop from running on when it wraps at
        // the top of the address space.
        for (uint32_t va = first; va - first <= span; va += kPageSize) {
            unsigned idx = (va >> kPageShift) & (kSoftSize - 1);
            for (SoftTables *t : {&ktab_, &utab_}) {
                // Masking off the low 12 bits removes the ASID key, so slots of every ASID are
                // cleared.
                if ((t->read[idx].tag & ~0xfffu) == va)
                    t->read[idx].tag = kNoTag;
                if ((t->write[idx].tag & ~0xfffu) == va)
                    t->write[idx].tag = kNoTag;
                if ((t->fetch[idx].tag & ~0xfffu) == va)
                    t->fetch[idx].tag = kNoTag;
            }
        }
        flush_fetch();
    }
    tlb_[i] = n;
    return true;
}

// Installs the entry with no duplicate check, then flushes every cached translation.
void Cpu::set_tlb_entry(unsigned i, const TlbEntry &e)
{
    tlb_[i % kTlbEntries] = e;
    flush_translations();
}

void Cpu::tlb_read()
{
    const TlbEntry &e = tlb_[index_ % kTlbEntries];
    pagemask_ = e.pagemask;
    entryhi_ = e.hi;
    // The same key form that `soft_fill` puts in the tags, rebuilt from the ASID just read.
    asid_key_ = (0x100u | (entryhi_ & 0xffu)) << 2;
    entrylo0_ = e.lo[0] | (e.g ? 1 : 0);
    entrylo1_ = e.lo[1] | (e.g ? 1 : 0);
    flush_fetch();
}

// Uses EntryHi whole as the key. The first match sets Index; a miss sets bit 31 and keeps the
// other bits.
void Cpu::tlb_probe()
{
    for (unsigned i = 0; i < kTlbEntries; i++) {
        const TlbEntry &e = tlb_[i];
        if (tlb_match(e.hi, e.pagemask, e.g, entryhi_)) {
            index_ = i;
            return;
        }
    }
    index_ = 0x80000000u | (index_ & 0x7fffffffu);
}

} // namespace sim
