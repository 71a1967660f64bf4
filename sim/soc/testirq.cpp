/*
 * Drives controller sources on demand and records bank writes. drive keeps a level bitmap matching
 * what it told the controller, reads report that bitmap and the raise counts, and each bank write
 * is stored and appended to a 64-entry log.
 */
#include "soc/testirq.h"

namespace sim {

TestIrq::TestIrq(BoardServices &board, Intc &intc) : board_(board), intc_(intc)
{
    reset();
}

void TestIrq::reset()
{
    // Sources left high are driven low before the bitmap is cleared, so the controller does not
    // keep levels this block no longer reports.
    for (unsigned n = 1; n <= Intc::kSources; n++)
        if (level_[(n - 1) / 32] & (1u << ((n - 1) % 32)))
            drive(n, false);
    level_ = {};
    bank_ = {};
    logged_ = 0;
}

void TestIrq::drive(unsigned n, bool level)
{
    if (n < 1 || n > Intc::kSources) {
        board_.log("testirq: source " + std::to_string(n) + " does not exist");
        return;
    }
    uint32_t bit = 1u << ((n - 1) % 32);
    uint32_t &w = level_[(n - 1) / 32];
    w = level ? (w | bit) : (w & ~bit);
    intc_.set_source(n, level);
}

uint32_t TestIrq::read(uint32_t offset, unsigned size)
{
    (void)size;
    if (offset == kId)
        return kIdValue;
    if (offset >= kLevel && offset < kLevel + 4 * Intc::kWords)
        return level_[(offset - kLevel) / 4];
    if (offset == kRaised || offset == kRaised + 4)
        return (uint32_t)intc_.raised((offset - kRaised) / 4);
    if (offset == kSwRaised || offset == kSwRaised + 4)
        return (uint32_t)board_.sw_interrupts_raised((offset - kSwRaised) / 4);
    if (offset == kLogCount)
        return logged_;
    if (offset >= kBank && offset < kBank + 4 * kBankWords)
        return bank_[(offset - kBank) / 4];
    if (offset >= kLog && offset < kLog + 8 * kLogEntries) {
        uint32_t i = (offset - kLog) / 8;
        // Each entry is eight bytes, offset then value, so 0x20c reads entry 1's value; entries
        // past logged_ read 0.
        return i < logged_ ? log_[i][(offset - kLog) % 8 / 4] : 0;
    }
    return 0;
}

void TestIrq::write(uint32_t offset, uint32_t value, unsigned size)
{
    (void)size;
    if (offset == kAssert || offset == kDeassert) {
        drive(value, offset == kAssert);
    } else if (offset == kLogCount) {
        // Only the count is reset; old entries stay in memory but read as 0.
        logged_ = 0;
    } else if (offset >= kBank && offset < kBank + 4 * kBankWords) {
        bank_[(offset - kBank) / 4] = value;
        // Once 64 writes are logged, later bank writes still land but go unrecorded until the log
        // is cleared.
        if (logged_ < kLogEntries)
            log_[logged_++] = {offset - kBank, value};
    }
}

} // namespace sim
