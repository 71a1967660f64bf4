#pragma once
// The always-on wake-up timer: a seconds counter advanced by a 27 MHz
// prescaler, and an alarm on the seconds counter.
//
// Offset 0x00 serves two callers: the start-up code sets bit 0 to start the
// count (read-modify-write with read-back) and standby writes 1 to clear an
// alarm event.  So bit 0 is the counting enable, readable; writing it as 1
// also clears the alarm event, which reads back in bit 1.  Writing 0 stops
// the count.  The firmware leaves the timer counting.
#include <cstdint>
#include <functional>

#include "core/device.h"

namespace sim {

class Wktmr final : public Device {
public:
    // `seconds`: the counter at power-on.  `split_reads`: how many reads of
    // the seconds counter in the last millisecond of a second bring the
    // second's end forward to just after them (a test switch; 0 is off).
    explicit Wktmr(BoardServices &board, uint32_t seconds = 0, uint32_t split_reads = 0);

    const char *name() const override { return "wktmr"; }
    uint32_t window() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // Always-on: a software reset leaves the time and the alarm alone.
    void reset() override {}

    // Told each time the seconds counter reaches the alarm.
    void set_alarm_listener(std::function<void()> fn) { on_alarm_ = std::move(fn); }

    uint32_t seconds() const;
    uint32_t prescaler() const;
    bool alarm_event() const { return event_; }
    // How many second boundaries the test switch has placed.
    uint32_t splits_done() const { return splits_done_; }

private:
    struct Now {
        uint32_t seconds;
        uint32_t phase;  // 27 MHz ticks into the current second
    };
    Now current() const;
    uint64_t ticks27() const;
    uint32_t reload() const;
    void reanchor();
    void arm_alarm();

    BoardServices &board_;
    bool enabled_ = true;
    bool event_ = false;
    uint32_t alarm_ = 0;
    uint32_t reload_reg_;
    uint64_t anchor_t27_ = 0;
    uint32_t anchor_seconds_ = 0;
    uint32_t anchor_phase_ = 0;
    EventId alarm_event_ = kNoEvent;
    std::function<void()> on_alarm_;
    uint32_t split_left_ = 0;
    uint32_t splits_done_ = 0;
};

// The free-running 27 MHz counter of the sundry block at 0x10406600, with
// the interrupt-routing word the kernel writes at its base.
class SundryTimers final : public Device {
public:
    explicit SundryTimers(BoardServices &board) : board_(board) {}

    const char *name() const override { return "sundry"; }
    uint32_t window() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

private:
    BoardServices &board_;
    uint32_t route_ = 0;
    uint32_t control_ = 0;   // bit 31 run; bits 0-29 the wrap limit
    uint64_t start_t27_ = 0;
};

} // namespace sim
