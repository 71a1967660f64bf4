#pragma once
// The contract between the simulated board and its device models.
//
// A device is one class behind one register-access interface.  The board maps
// it at a physical base; accesses arrive as offsets from that base.  Devices
// keep time, raise interrupts, move DMA data and stop the board only through
// BoardServices, so a model can be tested alone against a fake board.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

// Virtual time, in cycles of the board's 486 MHz time base since power-on.
// Every time base on the board (the CPU clock and Count, the wake-up timer,
// UART bit times) derives from it.
using Tick = uint64_t;

// The board's time base and default CPU clock.  Count/Compare runs at half
// the CPU clock; the wake-up timer's 27 MHz and the UARTs' 81 MHz divide the
// time base exactly.  A slower CPU clock (BoardConfig::cpu_mhz) divides it too.
constexpr uint64_t kCpuHz = 486'000'000;
constexpr uint64_t kCountHz = kCpuHz / 2;

using EventId = uint64_t;
constexpr EventId kNoEvent = 0;

// Why the board stops running; the simulator's exit status tells the harness.
enum class StopReason {
    PowerOff,     // halt/power-off through the always-on controller: exit 0
    Reset,        // software reset: the board restarts from the firmware
    GuestExit,    // the firmware's exit call, cold (status as given)
    Fatal,        // fatal guest state: register dump, exit 3
    InsnLimit,    // -insn-limit reached: exit 4
};

class BoardServices {
public:
    virtual ~BoardServices() = default;

    virtual Tick now() const = 0;
    // Runs fn at virtual time `when` (>= now()) between guest instructions.
    virtual EventId schedule(Tick when, std::function<void()> fn) = 0;
    virtual void cancel(EventId id) = 0;

    // Level-sensitive hardware interrupt input `ip` (2..6) of CPU thread 0 or 1.
    virtual void set_cpu_irq(unsigned thread, unsigned ip, bool level) = 0;
    // How often thread 0 or 1 had its software interrupt raised (Core::sw_raised).
    virtual uint64_t sw_interrupts_raised(unsigned thread) const { return 0; }

    // Physical memory as a bus master sees it (DMA engines, the firmware).
    // False when any byte of the range is not RAM.
    virtual bool read_phys(uint32_t pa, void *buf, size_t len) = 0;
    virtual bool write_phys(uint32_t pa, const void *buf, size_t len) = 0;

    // Passive standby: while gated, no CPU thread executes and time jumps to
    // the next event; an interrupt raised by a wake source ungates.
    virtual void set_clocks_gated(bool gated) = 0;

    // Deep standby: the core loses power; the board restarts through the
    // firmware's warm-boot path at the next event or wake-up.
    virtual void core_power_off_until_wake() = 0;

    virtual void request_stop(StopReason why, int status, const std::string &message) = 0;

    // Diagnostics: one line to the simulator's log (stderr unless redirected).
    virtual void log(const std::string &line) = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual const char *name() const = 0;

    // Size of the register window from the device's base.
    virtual uint32_t window() const = 0;

    // Register access at `offset`; size is 1, 2 or 4 bytes, value little-endian
    // in the low bits.  Every write may be followed by a read-back.
    virtual uint32_t read(uint32_t offset, unsigned size) = 0;
    virtual void write(uint32_t offset, uint32_t value, unsigned size) = 0;

    // Power-on state; also called on a software reset.
    virtual void reset() {}

    // The board stops: what the guest already handed to the device for the
    // host (characters in a transmit FIFO, for one) goes out now.
    virtual void board_stopped() {}
};

// How the SoC side populates a board.  The board owns what is handed to it.
class BoardBuilder {
public:
    virtual ~BoardBuilder() = default;
    virtual BoardServices &services() = 0;
    // Maps dev's register window at physical `base`.
    virtual void map_device(uint32_t base, std::unique_ptr<Device> dev) = 0;
    virtual void set_firmware(std::unique_ptr<class Firmware> fw) = 0;
};

} // namespace sim
