#include "core/memory.h"

#include "core/firmware.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>

namespace sim {

Memory::~Memory()
{
    if (raw_)
        munmap(raw_, raw_size_);
}

void Memory::make_resident(uint32_t off) const
{
    uint64_t chunk = off >> kChunkShift, start = chunk << kChunkShift;
    resident_[chunk] = true;
    if (start >= map_size_)
        return;
    uint64_t len = std::min<uint64_t>(1ull << kChunkShift, map_size_ - start);
    // A host without the call faults pages in one by one, as before.
    (void)madvise(base_ + start, len, MADV_POPULATE_WRITE);
}

bool Memory::init(uint64_t dram0, uint64_t dram1, uint32_t rom_size, std::string *error)
{
    constexpr uint64_t MiB = 1ull << 20;
    if (dram0 == 0 || dram0 % MiB || dram1 % MiB || dram0 > 2048 * MiB || dram1 > 512 * MiB) {
        *error = "DRAM sizes must be whole MiB, DRAM0 1 MiB to 2 GiB, DRAM1 up to 512 MiB";
        return false;
    }
    dram0_ = dram0;
    dram1_ = dram1;
    rom_off_ = (uint32_t)(dram0 + dram1);
    rom_size_ = rom_size;
    total_ = dram0 + dram1 + rom_size;
    map_size_ = (total_ + 0xffff) & ~0xffffull;
    // Untouched chunks cost nothing: a 2 GiB board that uses 10 MiB maps a
    // few chunks.  The base is aligned to a chunk, so that each chunk can be
    // one large page.
    constexpr uint64_t kChunk = 1ull << kChunkShift;
    raw_size_ = map_size_ + kChunk;
    void *p = mmap(nullptr, raw_size_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) {
        *error = "cannot allocate guest memory";
        return false;
    }
    raw_ = p;
    base_ = reinterpret_cast<uint8_t *>(((uintptr_t)p + kChunk - 1) & ~(uintptr_t)(kChunk - 1));
    // Large pages where the host has them: a boot touches tens of MiB
    // first thing, and a fault per 4 KiB page costs more than the guest code
    // that touches it.
    madvise(base_, map_size_, MADV_HUGEPAGE);
    return true;
}

PhysKind Memory::decode(uint32_t pa, uint32_t *off) const
{
    if (pa < kDram0LowEnd) {
        *off = (uint32_t)(pa % dram0_);
        return PhysKind::Ram;
    }
    if (pa < kRegWindowEnd) {
        if (rom_present_ && pa - kRomBase < rom_size_) {
            *off = rom_off_ + (pa - kRomBase);
            return PhysKind::Rom;
        }
        return PhysKind::RegWindow;
    }
    if (pa >= kDram0High && pa < kDram0HighEnd) {
        *off = (uint32_t)((uint64_t)(pa - kDram0High + kDram0LowEnd) % dram0_);
        return PhysKind::Ram;
    }
    if (pa >= kDram1Base && pa < kDram1End && dram1_) {
        *off = (uint32_t)(dram0_ + (pa - kDram1Base) % dram1_);
        return PhysKind::Ram;
    }
    return PhysKind::None;
}

void Memory::clear_dram()
{
    // Dropping the pages is both faster than memset and gives the memory back.
    madvise(base_, (size_t)(dram0_ + dram1_) & ~(size_t)0xfff, MADV_DONTNEED);
    for (uint64_t c = 0; c < ((dram0_ + dram1_) >> kChunkShift); c++)
        resident_[c] = false;
    size_t tail = (size_t)(dram0_ + dram1_) & 0xfff;
    if (tail)
        std::memset(base_ + ((dram0_ + dram1_) & ~0xfffull), 0, tail);
}

} // namespace sim
