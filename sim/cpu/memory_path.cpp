// The slow paths of loads, stores and instruction fetch: translation, watch
// points, device access and the filling of the translation caches.
#include "cpu/cpu.h"

#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/core.h"

#include <cstdio>
#include <cstring>

namespace sim {

// True when `va` lies on the page of any watch pair with an enable bit (the low three bits of
// `watchlo_`) set. The WatchHi mask bits fall inside 0xfff, so only the page numbers are compared.
// ASID and access kind are not checked.
bool Cpu::watched_page(uint32_t va) const
{
    for (unsigned i = 0; i < kWatchPairs; i++)
        if ((watchlo_[i] & 7) && !((va ^ watchlo_[i]) & ~((watchhi_[i] & 0xff8u) | 0xfffu)))
            return true;
    return false;
}

bool Cpu::watch_hits(uint32_t va, unsigned size, Acc acc)
{
    // The enable bit for each access kind: fetch 4, load 2, store 1. Any other kind, such as
    // `Acc::Cache`, never hits.
    uint32_t want = acc == Acc::Fetch ? 4 : acc == Acc::Store ? 1 : acc == Acc::Load ? 2 : 0;
    if (!want)
        return false;
    bool hit = false;
    for (unsigned i = 0; i < kWatchPairs; i++) {
        uint32_t lo = watchlo_[i], hi = watchhi_[i];
        if (!(lo & want))
            continue;
        // Bit 30 of WatchHi makes the pair global. Otherwise the ASID in bits 16..23 must equal
        // the one in EntryHi.
        if (!(hi & 0x40000000u) && ((hi >> 16) & 0xff) != (entryhi_ & 0xff))
            continue;
        // The low three bits are always ignored, plus the mask bits. Example: watch 0x1000 and a
        // word at 0x1006 give first 0x1000 and last 0x1008; first equals target, so it hits.
        uint32_t ign = (hi & 0xff8u) | 7;
        uint32_t first = va & ~ign, last = (va + size - 1) & ~ign, target = lo & ~ign;
        if (first == target || last == target) {
            // Records the kind of access that hit in the low bits of the pair's WatchHi.
            watchhi_[i] |= want;
            hit = true;
        }
    }
    if (!hit)
        return false;
    if (status_ & (kStExl | kStErl)) {
        cause_ |= kCaWp;  // deferred until the exception level is left
        return false;
    }
    exception(kExcWatch);
    return true;
}

// Fills one slot of the direct-mapped soft tables so the fast paths reach this page without
// translating. It does nothing without tables, and nothing on a watched page, so every access
// there keeps reaching `watch_hits`.
void Cpu::soft_fill(uint32_t va, Acc acc, const Xlat &x, uint32_t off)
{
    if (tables_ == none() || (watch_any_ && watched_page(va)))
        return;
    mem_.touch(off);  // the fast paths use the host pointer from now on
    uint32_t page = va & ~(kPageSize - 1);
    // `asid_key_` lies below bit 12, so the page bits of the tag stay intact. The fast paths
    // compare against the bare page first, then against the page or'd with the key.
    uint32_t tag = page | (x.any_asid ? 0 : asid_key_);
    // Chosen so that va + delta == off modulo 2^32. Example: va 0x401234 with off 0x5234 gives
    // delta = 0x5000 - 0x401000, which wraps, and 0x401234 + delta = 0x5234.
    uint32_t delta = (off - (va & (kPageSize - 1))) - page;
    unsigned idx = (va >> kPageShift) & (kSoftSize - 1);
    bool rom = mem_.is_rom_offset(off);
    // Only the slot of the access that missed: a page read and a page
    // written at the same index must not evict each other on every access.
    if (acc == Acc::Fetch)
        tables_->fetch[idx] = {tag, delta};
    else if (acc == Acc::Load && !x.read_inhibit)
        tables_->read[idx] = {tag, delta};
    else if (acc == Acc::Store && x.writable && x.cached && !rom)
        tables_->write[idx] = {tag, delta};
}

// Device reads take their value from the core's register block or the board bus. An address
// outside every region raises a data bus error and returns false.
bool Cpu::phys_read(uint32_t pa, unsigned size, uint32_t *v, uint32_t va)
{
    (void)va;
    uint32_t off;
    switch (mem_.decode(pa, &off)) {
    case PhysKind::Ram:
    case PhysKind::Rom: {
        uint32_t w = 0;
        std::memcpy(&w, mem_.at(off), size);
        *v = w;
        return true;
    }
    case PhysKind::RegWindow:
        // Unsigned subtraction wraps addresses below the base to large values, so one compare
        // checks both bounds.
        if (pa - kCoreBlockBase < kCoreBlockSize) {
            uint32_t w = core_.block_read(pa - kCoreBlockBase);
            // Moves the addressed bytes down. For example, a 2-byte read with pa ending in 2
            // shifts by 16 and masks to 0xffff.
            w >>= (pa & 3) * 8;
            *v = size == 4 ? w : w & ((1u << (8 * size)) - 1);
        } else {
            *v = board_.bus_read(pa, size);
        }
        force_break();  // a device may have scheduled something or raised a line
        return true;
    case PhysKind::None:
        break;
    }
    exception(kExcDbe);
    return false;
}

// Only the bytes set in `bytemask` reach RAM. ROM and unmapped addresses raise a data bus error.
bool Cpu::phys_write(uint32_t pa, unsigned size, uint32_t v, uint32_t bytemask, uint32_t va)
{
    (void)va;
    uint32_t off;
    switch (mem_.decode(pa, &off)) {
    case PhysKind::Ram:
        for (unsigned i = 0; i < size; i++)
            if (bytemask & (1u << i))
                mem_.at(off)[i] = (uint8_t)(v >> (8 * i));
        return true;
    case PhysKind::RegWindow:
        if (pa - kCoreBlockBase < kCoreBlockSize)
            core_.block_write(pa - kCoreBlockBase, v, size);
        else
            board_.bus_write(pa, v, size);
        force_break();
        return true;
    case PhysKind::Rom:
    case PhysKind::None:
        break;
    }
    exception(kExcDbe);
    return false;
}

// Translation (which may raise a TLB or address exception), then watch points, then memory or a
// device. `*offp` receives the memory offset, or all ones when the target is not RAM or ROM.
bool Cpu::load_slow(uint32_t va, unsigned size, uint32_t *v, uint32_t report_va, uint32_t *offp)
{
    Xlat x;
    if (!translate(va, Acc::Load, &x, true, report_va))
        return false;
    if (watch_any_ && watch_hits(va, size, Acc::Load))
        return false;
    uint32_t off;
    PhysKind k = mem_.decode(x.pa, &off);
    if (offp)
        *offp = k == PhysKind::Ram || k == PhysKind::Rom ? off : 0xffffffffu;
    if (k == PhysKind::Ram || k == PhysKind::Rom) {
        soft_fill(va, Acc::Load, x, off);
        uint32_t w = 0;
        std::memcpy(&w, mem_.at(off), size);
        *v = w;
        return true;
    }
    return phys_read(x.pa, size, v, va);
}

// Non-RAM targets, ROM included, go to `phys_write`. For RAM, `core_.before_store` runs before any
// byte changes.
bool Cpu::store_slow(uint32_t va, unsigned size, uint32_t v, uint32_t bytemask, uint32_t report_va)
{
    Xlat x;
    if (!translate(va, Acc::Store, &x, true, report_va))
        return false;
    if (watch_any_ && watch_hits(va, size, Acc::Store))
        return false;
    uint32_t off;
    PhysKind k = mem_.decode(x.pa, &off);
    if (k != PhysKind::Ram)
        return phys_write(x.pa, size, v, bytemask, va);
    soft_fill(va, Acc::Store, x, off);
    core_.before_store(off, size, id_, x.cached);
    // The bytes are split out first so that an uncached store can pass each written byte to
    // `caches_.wrote_behind` one at a time.
    uint8_t bytes[4];
    for (unsigned i = 0; i < size; i++)
        bytes[i] = (uint8_t)(v >> (8 * i));
    for (unsigned i = 0; i < size; i++)
        if (bytemask & (1u << i)) {
            mem_.at(off)[i] = bytes[i];
            if (!x.cached)
                caches_.wrote_behind(off + i, &bytes[i], 1);
        }
    return true;
}

// Copies at a memory offset with no translation, watch check or bounds check, and always reports
// success.
bool Cpu::store_line(uint32_t off, const void *src, unsigned size)
{
    core_.before_store(off, size, id_, true);
    std::memcpy(mem_base_ + off, src, size);
    return true;
}

// Resolves `pc_` to its decoded instruction and sets the `cur_*` fields used by the fetch fast
// path. A `cur_fetch_tag_` of all ones makes the next fetch come back here.
const Insn *Cpu::fetch_slow()
{
    uint32_t va = pc_;
    if (va & 3) {
        address_error(va, false);
        return nullptr;
    }
    uint32_t page = va & ~(kPageSize - 1);
    const SoftEntry &e = tables_->fetch[(va >> kPageShift) & (kSoftSize - 1)];
    uint32_t off;
    // A soft-table hit skips translation and the watch check; `soft_fill` never fills a watched
    // page, so this cannot skip a watch.
    if (soft_hit(e, page, asid_key_)) {
        off = va + e.off;
    } else {
        Xlat x;
        if (!translate(va, Acc::Fetch, &x, true, va))
            return nullptr;
        if (watch_any_ && watch_hits(va, 4, Acc::Fetch))
            return nullptr;
        PhysKind k = mem_.decode(x.pa, &off);
        if (k != PhysKind::Ram && k != PhysKind::Rom) {
            char buf[128];
            std::snprintf(buf, sizeof(buf), "instruction fetch at %08x (physical %08x) outside memory", va,
                          x.pa);
            board_.fatal(*this, buf);
            return nullptr;
        }
        if (k == PhysKind::Ram && !x.cached) {
            // Uncached code bypasses the instruction cache and sees memory.
            uncached_insn_ = decode(caches_.fetch_word(off));
            cur_code_off_ = off & ~(kPageSize - 1);
            cur_fetch_tag_ = ~0ull;
            return &uncached_insn_;
        }
        soft_fill(va, Acc::Fetch, x, off);
        if (watch_any_ && watched_page(va)) {
            // Every fetch on a watched page must come back here.
            cur_code_ = caches_.code_page(off)->insn;
            cur_code_off_ = off & ~(kPageSize - 1);
            cur_fetch_tag_ = ~0ull;
            return &cur_code_[(va >> 2) & (kInsnPerPage - 1)];
        }
    }
    cur_code_ = caches_.code_page(off)->insn;
    cur_code_off_ = off & ~(kPageSize - 1);
    cur_fetch_tag_ = page;
    return &cur_code_[(va >> 2) & (kInsnPerPage - 1)];
}

} // namespace sim
