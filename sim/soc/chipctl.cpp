/*
 * Holds the chip's fixed identity words, read-only at 0x000 and 0x030, and keeps every other
 * written word in a map that reads back 0 until written and is emptied by reset. A trigger write
 * can ask the board to reset the chip.
 */
#include "soc/chipctl.h"

#include "soc/board_values.h"

namespace sim {

namespace {

constexpr uint32_t kChipId = 0x000;
constexpr uint32_t kBondOut = 0x030;
constexpr uint32_t kResetEnable = 0x304;
constexpr uint32_t kResetTrigger = 0x308;

} // namespace

ChipCtl::ChipCtl(BoardServices &board, uint32_t chip_id, uint32_t bond_out)
    : board_(board), chip_id_(chip_id), bond_out_(bond_out)
{
}

uint32_t ChipCtl::window() const
{
    return board::kChipWindow;
}

uint32_t ChipCtl::read(uint32_t offset, unsigned size)
{
    (void)size;
    if (offset == kChipId)
        return chip_id_;
    if (offset == kBondOut)
        return bond_out_;
    auto it = words_.find(offset);
    return it == words_.end() ? 0 : it->second;
}

void ChipCtl::write(uint32_t offset, uint32_t value, unsigned size)
{
    (void)size;
    if (offset == kChipId || offset == kBondOut)
        return;
    // The word is stored before the check, so the enable bit must already have been written when
    // the trigger arrives.
    words_[offset] = value;
    // The trigger resets the chip only once the software source is enabled.
    if (offset == kResetTrigger && (value & 1) && (words_[kResetEnable] & 1))
        board_.request_stop(StopReason::Reset, 0, "software reset");
}

} // namespace sim
