/*
 * Wktmr keeps time as an anchor: the seconds and phase at a remembered 27 MHz tick, with the
 * present time worked out from the board clock on each read. Every write that changes the timing
 * first calls reanchor() to fold in the time elapsed, then changes the anchored values, then
 * arm_alarm() reschedules the single alarm event. SundryTimers works the same way on a smaller
 * scale: its count is the ticks since the run bit was set, wrapped at the limit.
 */
#include "soc/wktmr.h"

#include "soc/board_values.h"

namespace sim {

namespace {

// CPU cycles per 27 MHz tick; the static_assert keeps the division exact, so tick boundaries do
// not drift against the CPU clock.
constexpr uint64_t kCyclesPer27 = kCpuHz / board::kWktmrHz;
static_assert(kCpuHz % board::kWktmrHz == 0);

} // namespace

Wktmr::Wktmr(BoardServices &board, uint32_t seconds, uint32_t split_reads)
    : board_(board), reload_reg_(board::kWktmrReload), anchor_seconds_(seconds), split_left_(split_reads)
{
    anchor_t27_ = ticks27();
}

uint32_t Wktmr::window() const
{
    return board::kWktmrWindow;
}

uint64_t Wktmr::ticks27() const
{
    return board_.now() / kCyclesPer27;
}

uint32_t Wktmr::reload() const
{
    uint32_t r = reload_reg_ & 0x1ffffff;
    // A reload of 0 reads as 1, so the division and modulo in current() never divide by zero.
    return r ? r : 1;
}

Wktmr::Now Wktmr::current() const
{
    if (!enabled_)
        return {anchor_seconds_, anchor_phase_};
    // Example: with reload 27,000,000, anchor phase 26,999,000 and 2,000 ticks elapsed, the total
    // is 27,001,000, giving seconds one up and phase 1,000.
    uint64_t total = anchor_phase_ + (ticks27() - anchor_t27_);
    return {static_cast<uint32_t>(anchor_seconds_ + total / reload()),
            static_cast<uint32_t>(total % reload())};
}

uint32_t Wktmr::seconds() const
{
    return current().seconds;
}

uint32_t Wktmr::prescaler() const
{
    // The prescaler counts down: phase 0 reads reload-1, and the last tick of a second reads 0.
    return reload() - 1 - current().phase;
}

void Wktmr::reanchor()
{
    Now n = current();
    anchor_seconds_ = n.seconds;
    anchor_phase_ = n.phase;
    anchor_t27_ = ticks27();
}

// The alarm fires when the counter steps onto the alarm value; one already
// equal to the counter waits for the counter to come round again, which is
// never within a run.
void Wktmr::arm_alarm()
{
    if (alarm_event_ != kNoEvent) {
        board_.cancel(alarm_event_);
        alarm_event_ = kNoEvent;
    }
    if (!enabled_)
        return;
    Now n = current();
    // Unsigned subtraction: an alarm behind the counter wraps to a huge d rather than firing.
    uint32_t d = alarm_ - n.seconds;
    if (d == 0)
        return;
    // This lands exactly on a second boundary. With d = 1 and phase 10, the event comes reload-10
    // ticks from now.
    uint64_t t27 = ticks27() + static_cast<uint64_t>(d) * reload() - n.phase;
    alarm_event_ = board_.schedule(t27 * kCyclesPer27, [this] {
        alarm_event_ = kNoEvent;
        event_ = true;
        if (on_alarm_)
            on_alarm_();
    });
}

uint32_t Wktmr::read(uint32_t offset, unsigned size)
{
    (void)size;
    switch (offset) {
    case 0x00:
        return (enabled_ ? 1u : 0u) | (event_ ? 2u : 0u);
    case 0x04: {
        Now n = current();
        // The test switch: a read within the last millisecond of a second
        // moves the boundary to just after it (the timer gains at most
        // 1 ms once), so that a prescaler read next sees the new second.
        if (split_left_ && enabled_ && reload() - n.phase <= board::kWktmrHz / 1000) {
            split_left_--;
            splits_done_++;
            anchor_seconds_ = n.seconds + 1;
            anchor_phase_ = 0;
            anchor_t27_ = ticks27();
            arm_alarm();
        }
        return n.seconds;
    }
    case 0x08:
        return alarm_;
    case 0x0c:
        return reload_reg_;
    case 0x10:
        return prescaler();
    default:
        board_.log("wktmr: read of unmodelled offset " + std::to_string(offset));
        return 0;
    }
}

void Wktmr::write(uint32_t offset, uint32_t value, unsigned size)
{
    (void)size;
    switch (offset) {
    case 0x00:
        reanchor();
        // Reanchoring before the change keeps the time counted so far; while disabled, current()
        // returns the frozen anchor.
        enabled_ = value & 1;
        if (value & 1)
            event_ = false;
        break;
    case 0x04:
        reanchor();
        anchor_seconds_ = value;
        break;
    case 0x08:
        alarm_ = value;
        break;
    case 0x0c: {
        reanchor();
        reload_reg_ = value;
        // Clamps the kept phase into the shorter second.
        if (anchor_phase_ >= reload())
            anchor_phase_ = reload() - 1;
        break;
    }
    case 0x10:
        reanchor();
        // This is the inverse of prescaler(). A value v gives phase reload-1-v, and a value out of
        // range gives phase 0.
        anchor_phase_ = reload() - 1 - (value < reload() ? value : reload() - 1);
        break;
    default:
        board_.log("wktmr: write of unmodelled offset " + std::to_string(offset));
        // An unmodelled offset returns before arm_alarm(), leaving any scheduled alarm as it was.
        return;
    }
    arm_alarm();
}

// ------------------------------------------------------------------ sundry

uint32_t SundryTimers::window() const
{
    return board::kSundryWindow;
}

void SundryTimers::reset()
{
    route_ = 0;
    control_ = 0;
    start_t27_ = 0;
}

uint32_t SundryTimers::read(uint32_t offset, unsigned size)
{
    (void)size;
    switch (offset) {
    case 0x00:
        return route_;
    case 0x8c:
        return control_;
    case 0x9c: {
        if (!(control_ & 0x80000000))
            return 0;
        uint64_t limit = (control_ & 0x3fffffff) + 1ull;
        // Example: a limit field of 9 counts 0 to 9, then wraps to 0.
        return static_cast<uint32_t>((board_.now() / kCyclesPer27 - start_t27_) % limit);
    }
    default:
        board_.log("sundry: read of unmodelled offset " + std::to_string(offset));
        return 0;
    }
}

void SundryTimers::write(uint32_t offset, uint32_t value, unsigned size)
{
    (void)size;
    switch (offset) {
    case 0x00:
        route_ = value;
        break;
    case 0x8c:
        // Starting the counter counts up from 0 and wraps after the limit.
        if ((value & 0x80000000) && !(control_ & 0x80000000))
            start_t27_ = board_.now() / kCyclesPer27;
        control_ = value;
        break;
    case 0x9c:
        break;  // the count is read-only
    default:
        board_.log("sundry: write of unmodelled offset " + std::to_string(offset));
        break;
    }
}

} // namespace sim
