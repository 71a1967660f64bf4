/*
 * Models the always-on controller as registers chosen by offset: plain words, a command register,
 * ten scratch words and two wake-up controllers. Wake events latch into the status of both
 * controllers, and every change to a status or mask goes through update. update drives the level-1
 * wake interrupt only when its level changes, and ends a standby once an unmasked bit is pending.
 * Pairs of command writes change the power state and call BoardServices to gate the clocks, power
 * the core off or stop the run.
 */
#include "soc/aon.h"

#include "soc/board_values.h"

namespace sim {

namespace {

// Register layout of one wake-up controller, from its base.
enum : uint32_t { kStatus = 0x00, kClear = 0x08, kMaskStatus = 0x0c, kMaskSet = 0x10, kMaskClear = 0x14 };
// Each controller spans 0x18 bytes, so they cover 0x440-0x457 and 0x458-0x46f, ending where the
// window ends.
constexpr uint32_t kWakeBase[2] = {0x440, 0x458};

} // namespace

Aon::Aon(BoardServices &board, IrqSink &irq, const BoardConfig &cfg)
    : board_(board), irq_(irq), model_halt_wake_(cfg.model_halt_wake)
{
}

uint32_t Aon::window() const
{
    return board::kAonWindow;
}

void Aon::reset()
{
    // Forgets both command writes, so a pair begun before the reset cannot complete after it.
    command_ = prev_command_ = 0;
    if (power_ == Power::PassiveStandby)
        board_.set_clocks_gated(false);
    power_ = Power::On;
    // power_ is On by now, so this only re-evaluates the interrupt line.
    update();
}

bool Aon::wake_pending() const
{
    // A bit is pending when it is set in status and clear in mask; masks start as all ones, so
    // nothing is pending until software unmasks a source.
    for (const WakeCtl &w : wake_)
        if (w.status & ~w.mask)
            return true;
    return false;
}

void Aon::wake_event(uint32_t bits)
{
    for (WakeCtl &w : wake_)
        w.status |= bits;
    update();
}

void Aon::update()
{
    bool level = wake_pending();
    if (level != irq_level_) {
        irq_level_ = level;
        irq_.set_source(board::kIrqAonWake, level);
    }
    if (level && power_ == Power::PassiveStandby) {
        power_ = Power::On;
        board_.set_clocks_gated(false);
    } else if (level && power_ == Power::CoreOff) {
        // The board brings the core back through the firmware.
        power_ = Power::On;
    }
}

// Commands come in pairs after a 0 (or the first of the pair), so that one
// stray write cannot power the board down.
void Aon::command(uint32_t value)
{
    prev_command_ = command_;
    command_ = value;
    // Passive standby is refused while a wake-up is already pending.
    if (value == 0x0b && prev_command_ == 0) {
        if (wake_pending())
            return;
        power_ = Power::PassiveStandby;
        board_.set_clocks_gated(true);
    } else if (value == 0x33 && prev_command_ == 0x32) {
        power_ = Power::CoreOff;
        board_.core_power_off_until_wake();
    } else if (value == 0x1b && prev_command_ == 0x1a) {
        // The wake timer counts as armed if it is unmasked in either controller.
        bool armed = (~wake_[0].mask | ~wake_[1].mask) & Aon::kWakeTimer;
        if (model_halt_wake_ && armed) {
            power_ = Power::CoreOff;
            board_.core_power_off_until_wake();
        } else {
            board_.request_stop(StopReason::PowerOff, 0, "board halted");
        }
    }
}

uint32_t Aon::read(uint32_t offset, unsigned size)
{
    (void)size;
    switch (offset) {
    case 0x000:
        return control_;
    case 0x004:
        return command_;
    case 0x010:
        return reg_010_;
    case 0x088:
        return handshake_088_;
    case 0x08c:
        return handshake_08c_;
    default:
        break;
    }
    // 0x200 to 0x224 in steps of 4 are the ten scratch words, indices 0 to 9.
    if (offset >= 0x200 && offset <= 0x224 && offset % 4 == 0)
        return scratch(offset);
    for (unsigned i = 0; i < 2; i++) {
        if (offset < kWakeBase[i] || offset >= kWakeBase[i] + 0x18)
            continue;
        switch (offset - kWakeBase[i]) {
        case kStatus:
            return wake_[i].status;
        case kMaskStatus:
        case kMaskSet:
        case kMaskClear:
            // The mask reads back at the status-of-mask, set and clear offsets alike; the clear
            // offset and other words in the range read 0.
            return wake_[i].mask;
        default:
            return 0;
        }
    }
    board_.log("aon: read of unmodelled offset " + std::to_string(offset));
    return 0;
}

void Aon::write(uint32_t offset, uint32_t value, unsigned size)
{
    (void)size;
    switch (offset) {
    case 0x000:
        control_ = value;
        return;
    case 0x004:
        command(value);
        return;
    case 0x010:
        reg_010_ = value;
        return;
    case 0x088:
        handshake_088_ = value;
        return;
    case 0x08c:
        handshake_08c_ = value;
        return;
    default:
        break;
    }
    if (offset >= 0x200 && offset <= 0x224 && offset % 4 == 0) {
        set_scratch(offset, value);
        return;
    }
    for (unsigned i = 0; i < 2; i++) {
        if (offset < kWakeBase[i] || offset >= kWakeBase[i] + 0x18)
            continue;
        switch (offset - kWakeBase[i]) {
        case kClear:
            // Written ones clear status bits: status 0x0c with 0x08 written leaves 0x04.
            wake_[i].status &= ~value;
            break;
        case kMaskSet:
            wake_[i].mask |= value;
            break;
        case kMaskClear:
            wake_[i].mask &= ~value;
            break;
        default:
            break;
        }
        // Runs for any write inside a controller's range, even at an ignored offset.
        update();
        return;
    }
    board_.log("aon: write of unmodelled offset " + std::to_string(offset));
}

} // namespace sim
