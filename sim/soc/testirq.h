#pragma once
// The test interrupt source: a block that exists only when the simulator's
// -test-irq switch is given.  Through it an in-kernel test asserts and
// deasserts any level-1 source by number (the same raising path a real
// device model takes), reads how often the controller raised each CPU line,
// and has a bank of plain registers whose writes are logged in order, for
// testing register-bank interrupt chip code against what it writes.
#include <array>
#include <cstdint>

#include "core/device.h"
#include "soc/intc.h"

namespace sim {

class TestIrq final : public Device {
public:
    // Register offsets.
    static constexpr uint32_t kId = 0x00;        // reads kIdValue
    static constexpr uint32_t kAssert = 0x04;    // write n: source n goes high
    static constexpr uint32_t kDeassert = 0x08;  // write n: source n goes low
    static constexpr uint32_t kLevel = 0x0c;     // read: words of asserted sources, +4w
    static constexpr uint32_t kRaised = 0x20;    // read: times the controller raised IP2, +4: IP3
    static constexpr uint32_t kSwRaised = 0x28;  // read: times TP0's software bit was raised, +4: TP1's
    static constexpr uint32_t kLogCount = 0x30;  // read: bank writes logged; any write clears the log
    static constexpr uint32_t kBank = 0x100;     // 16 plain registers
    static constexpr uint32_t kBankWords = 16;
    static constexpr uint32_t kLog = 0x200;      // entry i: offset at +8i, value at +8i+4
    static constexpr uint32_t kLogEntries = 64;
    static constexpr uint32_t kWindow = 0x400;
    static constexpr uint32_t kIdValue = 0x54495251;  // "TIRQ"

    TestIrq(BoardServices &board, Intc &intc);

    const char *name() const override { return "testirq"; }
    uint32_t window() const override { return kWindow; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

private:
    void drive(unsigned n, bool level);

    BoardServices &board_;
    Intc &intc_;
    std::array<uint32_t, Intc::kWords> level_{};
    std::array<uint32_t, kBankWords> bank_{};
    std::array<std::array<uint32_t, 2>, kLogEntries> log_{};
    uint32_t logged_ = 0;
};

} // namespace sim
