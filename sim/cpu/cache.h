#pragma once
// The core's primary caches as far as software can observe them.
//
// Data accesses are coherent: loads and stores work on the bytes in Memory,
// which are what the CPU sees through its data cache.  What the model keeps
// apart is what the instruction side sees:
//  - the data cache holds dirty lines: a cached store to a line that is not
//    dirty yet takes a copy of the line as it was ("memory behind the cache")
//    before changing it; write-back or eviction drops the copy, invalidation
//    without write-back restores it (the stores are lost, as on the core);
//  - the instruction cache holds decoded lines, filled from memory behind the
//    data cache, and keeps them until they are invalidated.
// So instruction fetch sees a store only after the line was written back from
// the data cache and invalidated in the instruction cache.  The instruction
// cache never evicts, which is stricter than the real one: a missing
// invalidate cannot be hidden by a lucky eviction.
//
// Geometry (reported in Config1): both caches 32 KiB, 4 ways of 128 sets of
// 64-byte lines, so a way is 8 KiB and the data cache can alias.
#include "cpu/insn.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class Memory;

constexpr unsigned kCacheSets = 128, kCacheWays = 4;
constexpr unsigned kWayShift = 13;  // way select bits of an index operation

// Per-line flags, one byte per 64 bytes of memory.
enum : uint8_t {
    kLineDirty = 1,    // in the data cache, dirty, with a copy of memory behind it
    kLineICached = 2,  // decoded in the instruction cache
    kLineLl0 = 4,      // TP0 holds a load-linked reservation on the line
    kLineLl1 = 8,
};

class Caches {
public:
    void init(Memory *mem, bool strict);
    // Power-on: both caches empty, dirty data is not lost (memory and the data
    // side agree at that point because the model starts with clean caches).
    void reset();

    bool strict() const { return strict_; }
    uint8_t *flags() const { return flags_.get(); }
    // A store to a line whose flags f satisfy (f & store_mask) == store_value
    // needs no bookkeeping.
    uint8_t store_mask() const { return store_mask_; }
    uint8_t store_value() const { return store_value_; }

    // Before a cached store changes bytes of line `line` (memory offset >> 6).
    void before_cached_store(uint32_t line);
    // After bytes reached memory behind the cache (uncached store, DMA, the
    // host): the copy behind a dirty line follows them.
    void wrote_behind(uint32_t off, const void *src, uint32_t len);

    // Code pages: decoded view of memory, created on first fetch.
    CodePage *code_page(uint32_t off);
    // The code page of each memory page, null where none was made yet (for
    // translated code, which finds its way to other pages by itself).
    const CodePage *const *code_pages() const
    {
        static_assert(sizeof(std::unique_ptr<CodePage>) == sizeof(CodePage *));
        return reinterpret_cast<const CodePage *const *>(pages_.data());
    }
    // Decodes the line at offset `off` into its code page (an I-cache fill).
    void fill_line(uint32_t off);

    // Cache instruction effects.  `off` is a memory offset (hit operations),
    // `index` the address bits of an index operation.
    void icache_invalidate_line(uint32_t off);
    void icache_invalidate_index(uint32_t index);
    void icache_invalidate_all();
    void dcache_writeback_line(uint32_t off, bool invalidate);
    void dcache_discard_line(uint32_t off);
    void dcache_writeback_index(uint32_t index);
    void dcache_discard_index(uint32_t index);
    uint32_t dcache_tag_at_index(uint32_t index) const;
    void dcache_writeback_all();

    // The host changed memory (debugger, harness): both caches forget the range.
    void host_wrote(uint32_t off, uint32_t len);

    // Fetch as the instruction side sees it (memory behind the data cache).
    uint32_t fetch_word(uint32_t off) const;

    uint64_t fills() const { return fills_; }

private:
    struct DirtySlot {
        bool valid = false;
        uint32_t line = 0;
        uint8_t behind[kLineSize];
    };
    DirtySlot *find_dirty(uint32_t line);
    void drop_slot(DirtySlot &s, bool restore);

    Memory *mem_ = nullptr;
    bool strict_ = true;
    uint8_t store_mask_ = 0, store_value_ = 0;
    // Zero pages from the host, made resident as lines are used: a board of
    // 256 MiB has 4 MiB of flags, which clearing byte by byte would fault in
    // whole on every power-on.
    struct Unmap {
        size_t size;
        void operator()(uint8_t *p) const;
    };
    std::unique_ptr<uint8_t[], Unmap> flags_{nullptr, Unmap{0}};
    uint32_t lines_ = 0;
    std::vector<std::unique_ptr<CodePage>> pages_;
    std::vector<uint32_t> iset_[kCacheSets];  // lines decoded per set (may hold stale ones)
    DirtySlot dirty_[kCacheSets][kCacheWays];
    uint8_t victim_[kCacheSets] = {};
    uint64_t fills_ = 0;
};

} // namespace sim
