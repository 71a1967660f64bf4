/*
 * Models a two-thread interrupt controller. It keeps 96 level sources in three status words that
 * both threads share, and gives each thread a 0x30-byte block holding status, mask, mask-set and
 * mask-clear groups of three words each. Sources change through set_source and masks through
 * register writes, and each change that reaches update recomputes both CPU lines, telling the
 * board only when a line flips.
 */
#include "soc/intc.h"

#include "soc/board_values.h"

namespace sim {

namespace {

constexpr uint32_t kBlock[2] = {0x400, 0x600};
constexpr uint32_t kBlockSize = 0x30;
// CPU line raised by each thread's block.
constexpr unsigned kLine[2] = {2, 3};

} // namespace

Intc::Intc(BoardServices &board) : board_(board)
{
    reset();
}

uint32_t Intc::window() const
{
    return board::kIntcWindow;
}

void Intc::reset()
{
    status_ = {};
    // All sources start masked, so no line can rise until the kernel clears mask bits.
    for (auto &m : mask_)
        m.fill(0xffffffff);
    route_008_ = route_010_ = 0;
    update();
}

uint32_t Intc::read(uint32_t offset, unsigned size)
{
    (void)size;
    if (offset == 0x008)
        return route_008_;
    if (offset == 0x010)
        return route_010_;
    for (unsigned t = 0; t < 2; t++) {
        if (offset < kBlock[t] || offset >= kBlock[t] + kBlockSize)
            continue;
        // Each block is four groups of kWords registers: offset 0x614 is register 5 of thread 1,
        // which is word 2 of group 1, its mask.
        uint32_t reg = (offset - kBlock[t]) / 4;
        unsigned w = reg % kWords;
        switch (reg / kWords) {
        case 0:
            return status_[w];
        case 1:
            return mask_[t][w];
        default:
            // Mask set and mask clear read back the mask, so a read-back
            // after either write sees its effect.
            return mask_[t][w];
        }
    }
    board_.log("intc: read of unmodelled offset " + std::to_string(offset));
    return 0;
}

void Intc::write(uint32_t offset, uint32_t value, unsigned size)
{
    (void)size;
    if (offset == 0x008) {
        route_008_ = value;
        return;
    }
    if (offset == 0x010) {
        route_010_ = value;
        return;
    }
    for (unsigned t = 0; t < 2; t++) {
        if (offset < kBlock[t] || offset >= kBlock[t] + kBlockSize)
            continue;
        uint32_t reg = (offset - kBlock[t]) / 4;
        unsigned w = reg % kWords;
        switch (reg / kWords) {
        case 2:
            // Mask set ORs bits in, which blocks those sources, and mask clear removes them;
            // either can change the line, so update follows.
            mask_[t][w] |= value;
            break;
        case 3:
            mask_[t][w] &= ~value;
            break;
        default:
            // Status and mask status are read-only: sources are levels.
            break;
        }
        update();
        return;
    }
    board_.log("intc: write of unmodelled offset " + std::to_string(offset));
}

void Intc::set_source(unsigned n, bool level)
{
    if (n < 1 || n > kSources) {
        board_.log("intc: source " + std::to_string(n) + " does not exist");
        return;
    }
    // Source n is bit (n - 1) % 32 of word (n - 1) / 32, so source 33 is bit 0 of word 1.
    unsigned w = (n - 1) / 32;
    uint32_t bit = 1u << ((n - 1) % 32);
    uint32_t old = status_[w];
    status_[w] = level ? (old | bit) : (old & ~bit);
    if (status_[w] != old)
        update();
}

void Intc::update()
{
    for (unsigned t = 0; t < 2; t++) {
        bool pending = false;
        for (unsigned w = 0; w < kWords; w++)
            pending |= (status_[w] & ~mask_[t][w]) != 0;
        // Only a change reaches the board, and raised_ counts rising edges alone.
        if (pending != line_[t]) {
            line_[t] = pending;
            if (pending)
                raised_[t]++;
            board_.set_cpu_irq(t, kLine[t], pending);
        }
    }
}

} // namespace sim
