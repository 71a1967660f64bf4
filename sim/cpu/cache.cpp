#include "cpu/cache.h"

#include "core/memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace sim {

void Caches::Unmap::operator()(uint8_t *p) const
{
    munmap(p, size);
}

namespace {

const Insn kFillInsn = [] {
    Insn in{};
    in.op = kFill;
    in.run = 1;
    return in;
}();

// Recomputes the block lengths of a page after entries [first, end) changed.
// An entry's length depends only on the entry after it, so the walk goes
// backwards and stops below `first` at the first entry that keeps its length.
// The page's generation is the caller's: a fill only turns fill entries into
// instructions, a drop changes instructions.
void relink(CodePage *p, unsigned first, unsigned end)
{
    Insn *in = p->insn;
    for (unsigned i = end; i-- > 0;) {
        uint16_t run;
        if (in[i].op == kFill || i + 1 == kInsnPerPage || in[i + 1].op == kFill)
            run = 1;
        else if (has_delay_slot(in[i].op))
            run = 2;
        else
            run = (uint16_t)(in[i + 1].run + 1);
        if (i < first && in[i].run == run)
            return;
        in[i].run = run;
    }
}

} // namespace

void Caches::init(Memory *mem, bool strict)
{
    mem_ = mem;
    strict_ = strict;
    lines_ = (uint32_t)((mem->size() + kLineSize - 1) >> kLineShift);
    size_t bytes = ((size_t)lines_ + 4095) & ~(size_t)4095;
    void *f = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (f == MAP_FAILED) {
        std::fprintf(stderr, "karvo-sim: cannot map the cache model's line flags\n");
        std::abort();
    }
    flags_ = std::unique_ptr<uint8_t[], Unmap>(static_cast<uint8_t *>(f), Unmap{bytes});
    pages_.clear();
    pages_.resize((mem->size() + kPageSize - 1) >> kPageShift);
    // Strict: a store is free once its line is dirty (and nobody holds a
    // reservation on it).  Not strict: stores keep fetch coherent by
    // dropping decoded lines, so a store to decoded code is the slow case.
    store_mask_ = strict ? (uint8_t)(kLineDirty | kLineLl0 | kLineLl1)
                         : (uint8_t)(kLineICached | kLineLl0 | kLineLl1);
    store_value_ = strict ? kLineDirty : 0;
    reset();
}

void Caches::reset()
{
    for (auto &set : dirty_)
        for (auto &s : set)
            s.valid = false;
    std::memset(victim_, 0, sizeof(victim_));
    // Dropped pages read as zero again.
    (void)madvise(flags_.get(), flags_.get_deleter().size, MADV_DONTNEED);
    for (auto &v : iset_)
        v.clear();
    for (auto &p : pages_)
        if (p) {
            std::fill(std::begin(p->insn), std::end(p->insn), kFillInsn);
            p->gen++;
        }
}

Caches::DirtySlot *Caches::find_dirty(uint32_t line)
{
    for (auto &s : dirty_[line % kCacheSets])
        if (s.valid && s.line == line)
            return &s;
    return nullptr;
}

void Caches::drop_slot(DirtySlot &s, bool restore)
{
    if (!s.valid)
        return;
    if (restore)
        std::memcpy(mem_->at(s.line << kLineShift), s.behind, kLineSize);
    flags_[s.line] &= (uint8_t)~kLineDirty;
    s.valid = false;
}

void Caches::before_cached_store(uint32_t line)
{
    uint8_t &f = flags_[line];
    if (!strict_) {
        if (f & kLineICached)
            icache_invalidate_line(line << kLineShift);
        return;
    }
    if (f & kLineDirty)
        return;
    unsigned set = line % kCacheSets;
    DirtySlot *slot = nullptr;
    for (auto &s : dirty_[set])
        if (!s.valid) {
            slot = &s;
            break;
        }
    if (!slot) {
        // Eviction writes the victim back: memory behind it is now current.
        slot = &dirty_[set][victim_[set]];
        victim_[set] = (uint8_t)((victim_[set] + 1) % kCacheWays);
        drop_slot(*slot, false);
    }
    slot->valid = true;
    slot->line = line;
    std::memcpy(slot->behind, mem_->at(line << kLineShift), kLineSize);
    f |= kLineDirty;
}

void Caches::wrote_behind(uint32_t off, const void *src, uint32_t len)
{
    if (!strict_)
        return;
    const uint8_t *p = static_cast<const uint8_t *>(src);
    while (len) {
        uint32_t line = off >> kLineShift, in = off & (kLineSize - 1);
        uint32_t n = kLineSize - in < len ? kLineSize - in : len;
        if (flags_[line] & kLineDirty)
            if (DirtySlot *s = find_dirty(line))
                std::memcpy(s->behind + in, p, n);
        off += n;
        p += n;
        len -= n;
    }
}

CodePage *Caches::code_page(uint32_t off)
{
    auto &p = pages_[off >> kPageShift];
    if (!p) {
        p.reset(new CodePage);
        std::fill(std::begin(p->insn), std::end(p->insn), kFillInsn);
    }
    return p.get();
}

uint32_t Caches::fetch_word(uint32_t off) const
{
    uint32_t line = off >> kLineShift;
    uint32_t w;
    if (flags_[line] & kLineDirty) {
        for (auto &s : dirty_[line % kCacheSets])
            if (s.valid && s.line == line) {
                std::memcpy(&w, s.behind + (off & (kLineSize - 1)), 4);
                return w;
            }
    }
    std::memcpy(&w, mem_->at(off), 4);
    return w;
}

void Caches::fill_line(uint32_t off)
{
    off &= ~(kLineSize - 1);
    CodePage *p = code_page(off);
    Insn *in = &p->insn[(off & (kPageSize - 1)) >> 2];
    for (unsigned i = 0; i < kInsnPerLine; i++)
        in[i] = decode(fetch_word(off + 4 * i));
    unsigned first = (off & (kPageSize - 1)) >> 2;
    relink(p, first, first + kInsnPerLine);
    uint32_t line = off >> kLineShift;
    flags_[line] |= kLineICached;
    auto &set = iset_[line % kCacheSets];
    set.push_back(line);
    if (set.size() > 8192) {
        // Compact: keep each decoded line once.
        std::vector<uint32_t> keep;
        for (uint32_t l : set)
            if (flags_[l] & kLineICached) {
                flags_[l] |= 0x80;
                keep.push_back(l);
            }
        std::vector<uint32_t> uniq;
        for (uint32_t l : keep)
            if (flags_[l] & 0x80) {
                flags_[l] &= 0x7f;
                uniq.push_back(l);
            }
        set.swap(uniq);
    }
    fills_++;
}

void Caches::icache_invalidate_line(uint32_t off)
{
    uint32_t line = off >> kLineShift;
    if (line >= lines_ || !(flags_[line] & kLineICached))
        return;
    flags_[line] &= (uint8_t)~kLineICached;
    CodePage *p = pages_[off >> kPageShift].get();
    unsigned first = ((off & (kPageSize - 1)) >> 2) & ~(kInsnPerLine - 1);
    std::fill(p->insn + first, p->insn + first + kInsnPerLine, kFillInsn);
    p->gen++;
    relink(p, first, first + kInsnPerLine);
}

void Caches::icache_invalidate_index(uint32_t index)
{
    // Every way of the set goes at once: with no eviction the model has more
    // lines in a set than the hardware has ways.
    auto &set = iset_[(index >> kLineShift) % kCacheSets];
    for (uint32_t l : set)
        icache_invalidate_line(l << kLineShift);
    set.clear();
}

void Caches::icache_invalidate_all()
{
    for (unsigned s = 0; s < kCacheSets; s++)
        icache_invalidate_index(s << kLineShift);
}

void Caches::dcache_writeback_line(uint32_t off, bool invalidate)
{
    (void)invalidate;  // a clean line holds nothing the model keeps
    uint32_t line = off >> kLineShift;
    if (line < lines_ && (flags_[line] & kLineDirty))
        if (DirtySlot *s = find_dirty(line))
            drop_slot(*s, false);
}

void Caches::dcache_discard_line(uint32_t off)
{
    uint32_t line = off >> kLineShift;
    if (line < lines_ && (flags_[line] & kLineDirty))
        if (DirtySlot *s = find_dirty(line))
            drop_slot(*s, true);
}

void Caches::dcache_writeback_index(uint32_t index)
{
    drop_slot(dirty_[(index >> kLineShift) % kCacheSets][(index >> kWayShift) % kCacheWays], false);
}

void Caches::dcache_discard_index(uint32_t index)
{
    drop_slot(dirty_[(index >> kLineShift) % kCacheSets][(index >> kWayShift) % kCacheWays], true);
}

uint32_t Caches::dcache_tag_at_index(uint32_t index) const
{
    const DirtySlot &s = dirty_[(index >> kLineShift) % kCacheSets][(index >> kWayShift) % kCacheWays];
    // TagLo layout of the model: the line's physical tag bits 31:12 in 31:8,
    // state "dirty valid" in bits 7:6.
    if (!s.valid)
        return 0;
    return ((s.line << kLineShift) & 0xfffff000) >> 4 | 0xc0;
}

void Caches::dcache_writeback_all()
{
    for (auto &set : dirty_)
        for (auto &s : set)
            drop_slot(s, false);
}

void Caches::host_wrote(uint32_t off, uint32_t len)
{
    if (!len)
        return;
    for (uint32_t line = off >> kLineShift; line <= (off + len - 1) >> kLineShift; line++) {
        if (line >= lines_)
            break;
        if (flags_[line] & kLineDirty)
            if (DirtySlot *s = find_dirty(line))
                drop_slot(*s, false);
        icache_invalidate_line(line << kLineShift);
    }
}

} // namespace sim
