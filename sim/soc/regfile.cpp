/*
 * Backs a window with a sparse map of words that reset to the constructor's values, with an
 * optional filter that rewrites a word as it is read.
 */
#include "soc/regfile.h"

namespace sim {

RegisterFile::RegisterFile(const char *name, uint32_t window,
                           std::initializer_list<std::pair<uint32_t, uint32_t>> reset_values,
                           ReadFilter filter)
    : name_(name), window_(window), filter_(std::move(filter))
{
    for (const auto &[off, v] : reset_values)
        reset_values_[off] = v;
    reset();
}

void RegisterFile::reset()
{
    words_ = reset_values_;
}

uint32_t RegisterFile::word(uint32_t offset) const
{
    auto it = words_.find(offset & ~3u);
    return it == words_.end() ? 0 : it->second;
}

uint32_t RegisterFile::read(uint32_t offset, unsigned size)
{
    uint32_t aligned = offset & ~3u;
    uint32_t v = word(aligned);
    if (filter_)
        v = filter_(*this, aligned, v);
    // The filter sees the whole aligned word, and the byte offset then shifts the wanted bytes
    // down: offset 0x6 with size 2 returns bits 16 to 31.
    v >>= 8 * (offset & 3);
    return size >= 4 ? v : v & ((1u << (8 * size)) - 1);
}

void RegisterFile::write(uint32_t offset, uint32_t value, unsigned size)
{
    uint32_t aligned = offset & ~3u;
    // Full-word writes skip the mask, whose 1u << 32 shift would be undefined.
    if (size >= 4) {
        words_[aligned] = value;
        return;
    }
    unsigned shift = 8 * (offset & 3);
    uint32_t mask = ((1u << (8 * size)) - 1) << shift;
    uint32_t &w = words_[aligned];
    w = (w & ~mask) | ((value << shift) & mask);
}

} // namespace sim
