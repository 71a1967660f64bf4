// Guest memory as the host sees it (debugger, harness, reports), and the
// instruction history of the fatal-state report.
#include "cpu/cpu.h"

#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/core.h"

#include <cstring>

namespace sim {

// Copies guest virtual memory into `buf` one page at a time, because each virtual page is
// translated on its own. Translation uses `raise` off, so it never raises a guest exception. It
// returns false at the first page that does not translate or does not land in RAM or ROM; the
// pages before it have already been copied.
bool Cpu::read_virt(uint32_t va, void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len) {
        // Bytes left before the next page boundary, capped at `len`. For example, va 0x1ffc gives
        // n = 4096 - 0xffc = 4.
        uint32_t n = kPageSize - (va & (kPageSize - 1));
        if (n > len)
            n = (uint32_t)len;
        uint32_t pa, off;
        // A load translation fails on a read-inhibited page, so the fetch translation is tried as
        // a second chance.
        if (!debug_translate(va, Acc::Load, &pa) && !debug_translate(va, Acc::Fetch, &pa))
            return false;
        PhysKind k = mem_.decode(pa, &off);
        if (k != PhysKind::Ram && k != PhysKind::Rom)
            return false;
        std::memcpy(p, mem_.at(off), n);
        va += n;
        p += n;
        len -= n;
    }
    return true;
}

// Copies `buf` into guest virtual memory one page at a time, through `core_.external_write` rather
// than a plain copy. It stops with false at the first page that does not translate or is not RAM,
// so ROM and device windows are never written.
bool Cpu::write_virt(uint32_t va, const void *buf, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (len) {
        uint32_t n = kPageSize - (va & (kPageSize - 1));
        if (n > len)
            n = (uint32_t)len;
        uint32_t pa, off;
        // `Acc::Cache` is neither a load, a store nor a fetch to `tlb_lookup`, so a mapping
        // without the writable bit still translates here.
        if (!debug_translate(va, Acc::Cache, &pa))
            return false;
        if (mem_.decode(pa, &off) != PhysKind::Ram)
            return false;
        core_.external_write(off, p, n, true);
        va += n;
        p += n;
        len -= n;
    }
    return true;
}

// Rebuilds the newest `kHistory` executed PCs, capped at `icount_`, from the ring of block starts.
// Each record holds a block's start PC and the instruction count at its start. Instructions within
// a block are taken as consecutive words. `kHistory` is used as a power-of-two mask.
std::vector<uint32_t> Cpu::history() const
{
    uint64_t want = icount_ < kHistory ? icount_ : kHistory;
    std::vector<uint32_t> back;  // newest first
    uint64_t end = icount_;
    for (unsigned k = 0; k < kHistory && back.size() < want; k++) {
        const BlockStart &b = hist_[(hist_pos_ - k) & (kHistory - 1)];
        if (b.icount > end)
            break;  // overwritten since
        // Example: a record with pc 0x100 and icount 10, with end 13, pushes 0x108, 0x104 and
        // 0x100.
        for (uint64_t ic = end; ic > b.icount && back.size() < want; ic--)
            back.push_back(b.pc + 4 * (uint32_t)(ic - 1 - b.icount));
        end = b.icount;
        if (end == 0)
            break;
    }
    // Reversed so the result runs oldest first.
    return std::vector<uint32_t>(back.rbegin(), back.rend());
}

} // namespace sim
