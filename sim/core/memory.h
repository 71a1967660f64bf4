#pragma once
// Everything on the board that behaves as memory: DRAM0, DRAM1 and the
// firmware ROM, backed by one host allocation and addressed inside it by a
// "memory offset".  The CPU's translation caches hold offsets, so a mirror of
// DRAM and its primary address share the same bytes, as on the real bus.
#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// Physical windows of the board.  DRAM0 answers from 0 up to 256 MiB and
// continues at 0x20000000 up to DRAM1's window at 0x60000000 (so offset
// 256 MiB of the controller sits at 0x20000000, and offset 1 GiB, which the
// kernel probes on a 2 GiB controller, at 0x50000000); DRAM1 has its own
// window at 0x60000000.
// Every window repeats its controller modulo the fitted size, which is how the
// kernel finds (and checks) the amount of memory: by probing for the wrap.
constexpr uint32_t kDram0LowEnd = 0x10000000;
constexpr uint32_t kRegWindow = 0x10000000, kRegWindowEnd = 0x20000000;
constexpr uint32_t kDram0High = 0x20000000, kDram0HighEnd = 0x60000000;
constexpr uint32_t kDram1Base = 0x60000000, kDram1End = 0x80000000;

enum class PhysKind : uint8_t { None, Ram, Rom, RegWindow };

class Memory {
public:
    Memory() = default;
    ~Memory();
    Memory(const Memory &) = delete;
    Memory &operator=(const Memory &) = delete;

    // Sizes in bytes, multiples of 1 MiB; dram1 may be 0.
    bool init(uint64_t dram0, uint64_t dram1, uint32_t rom_size, std::string *error);

    // Host memory comes in chunks: the first use of a chunk makes all of it
    // resident at once.  A page fault per 4 KiB costs tens of microseconds
    // on a virtual host, far more than the guest code that touches the page;
    // one call for a whole chunk costs less than a microsecond per page.
    // Whatever hands out a host pointer into memory (at(), the CPU's
    // translation caches) calls touch() first; a page it misses is still
    // correct, it only faults in the ordinary way.
    static constexpr unsigned kChunkShift = 21;
    void touch(uint32_t off) const
    {
        if (!resident_[off >> kChunkShift]) [[unlikely]]
            make_resident(off);
    }
    uint8_t *base() const { return base_; }
    uint8_t *at(uint32_t off) const
    {
        touch(off);
        return base_ + off;
    }
    uint64_t size() const { return total_; }
    uint32_t rom_offset() const { return rom_off_; }
    uint32_t rom_size() const { return rom_size_; }
    uint64_t dram0_size() const { return dram0_; }
    uint64_t dram1_size() const { return dram1_; }

    // What answers at physical pa; for Ram and Rom also its memory offset.
    PhysKind decode(uint32_t pa, uint32_t *off) const;
    bool is_rom_offset(uint32_t off) const { return off >= rom_off_ && off - rom_off_ < rom_size_; }
    // The ROM window answers only when a firmware image was installed.
    void set_rom_present(bool on) { rom_present_ = on; }
    bool rom_present() const { return rom_present_; }

    // Zeroes DRAM (a cold power-on); the ROM keeps its contents.
    void clear_dram();

private:
    void make_resident(uint32_t off) const;

    uint8_t *base_ = nullptr;
    uint64_t total_ = 0, map_size_ = 0, raw_size_ = 0;
    void *raw_ = nullptr;
    // One flag per chunk; memory is at most 2.5 GiB plus the ROM.
    mutable bool resident_[(3ull << 30) >> kChunkShift] = {};
    uint64_t dram0_ = 0, dram1_ = 0;
    uint32_t rom_off_ = 0, rom_size_ = 0;
    bool rom_present_ = false;
};

} // namespace sim
