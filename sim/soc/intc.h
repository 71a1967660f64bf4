#pragma once
// The level-1 interrupt controller: one register block per hardware thread,
// 96 level-sensitive sources shared by both, each block with its own mask.
#include <array>
#include <cstdint>

#include "core/device.h"

namespace sim {

// What a device model sees of the interrupt controller: its source's level.
class IrqSink {
public:
    virtual ~IrqSink() = default;
    // n is the source number, 1..96.
    virtual void set_source(unsigned n, bool level) = 0;
};

class Intc final : public Device, public IrqSink {
public:
    static constexpr unsigned kSources = 96;
    static constexpr unsigned kWords = 3;

    explicit Intc(BoardServices &board);

    const char *name() const override { return "intc"; }
    uint32_t window() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    void set_source(unsigned n, bool level) override;

    uint32_t status(unsigned word) const { return status_[word]; }
    uint32_t mask(unsigned thread, unsigned word) const { return mask_[thread][word]; }
    // How often thread t's CPU line went from low to high since power-on.
    uint64_t raised(unsigned thread) const { return raised_[thread]; }

private:
    void update();

    BoardServices &board_;
    std::array<uint32_t, kWords> status_{};
    std::array<std::array<uint32_t, kWords>, 2> mask_{};
    // Routing words outside the two blocks: the kernel writes them once and
    // reads them back; they change nothing here.
    uint32_t route_008_ = 0;
    uint32_t route_010_ = 0;
    bool line_[2] = {false, false};
    uint64_t raised_[2] = {0, 0};
};

} // namespace sim
