// Interrupt lines, their delivery, and the Count/Compare timer.
#include "cpu/cpu.h"

#include "core/board.h"
#include "core/memory.h"
#include "cpu/cache.h"
#include "cpu/core.h"

namespace sim {

static uint32_t pending_lines(uint32_t sw, unsigned id, uint32_t hw, bool ti)
{
    return (((sw >> id) & 1u) << (8 + id)) | hw | (ti ? 0x8000u : 0);
}

bool Cpu::interrupt_deliverable() const
{
    if ((status_ & (kStIe | kStExl | kStErl)) != kStIe)
        return false;
    return pending_lines(core_.sw_ip(), id_, hw_lines_, ti_) & status_ & kStIm;
}

bool Cpu::wake_pending() const
{
    return pending_lines(core_.sw_ip(), id_, hw_lines_, ti_) & status_ & kStIm;
}

void Cpu::take_interrupt()
{
    waiting_ = false;
    exception(kExcInt);
}

void Cpu::set_hw_line(unsigned ip, bool level)
{
    if (ip < 2 || ip > 6)
        return;
    uint32_t bit = 1u << (8 + ip);
    hw_lines_ = level ? hw_lines_ | bit : hw_lines_ & ~bit;
}

uint32_t Cpu::count_read() const
{
    if (cause_ & kCaDc)
        return count_frozen_;
    return (uint32_t)(now() / count_ticks_) + count_bias_;
}

void Cpu::timer_changed()
{
    if (timer_event_) {
        board_.cancel(timer_event_);
        timer_event_ = 0;
    }
    if (cause_ & kCaDc)
        return;
    // The match is the increment that makes Count equal Compare; a Compare
    // equal to Count now matches at the next wrap.
    uint64_t half = now() / count_ticks_;
    uint32_t count = (uint32_t)half + count_bias_;
    uint64_t delta = (uint32_t)(compare_ - count);
    if (delta == 0)
        delta = 1ull << 32;
    timer_event_ = board_.schedule_at((half + delta) * count_ticks_, [this] {
        timer_event_ = 0;
        ti_ = true;
        timer_changed();
    });
}

} // namespace sim
