#pragma once
// The always-on power controller: the power-down commands, the scratch words
// that survive deep standby, and the two wake-up interrupt controllers whose
// unmasked status raises level-1 source 51.
#include <array>
#include <cstdint>

#include "core/config.h"
#include "core/device.h"
#include "soc/intc.h"

namespace sim {

class Aon final : public Device {
public:
    static constexpr uint32_t kWakeTimer = 1u << 3;

    Aon(BoardServices &board, IrqSink &irq, const BoardConfig &cfg);

    const char *name() const override { return "aon"; }
    uint32_t window() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    // Always-on: a software reset leaves the scratch words and the wake-up
    // controllers alone, and ends any standby.
    void reset() override;

    // A wake-up source fired: latched in both controllers' status.
    void wake_event(uint32_t bits);

    // The scratch words at 0x200-0x224, for the firmware's warm boot.
    uint32_t scratch(uint32_t offset) const { return scratch_[(offset - 0x200) / 4]; }
    void set_scratch(uint32_t offset, uint32_t v) { scratch_[(offset - 0x200) / 4] = v; }

    enum class Power { On, PassiveStandby, CoreOff };
    Power power() const { return power_; }

private:
    struct WakeCtl {
        uint32_t status = 0;
        uint32_t mask = 0xffffffff;
    };
    bool wake_pending() const;
    void update();
    void command(uint32_t value);

    BoardServices &board_;
    IrqSink &irq_;
    bool model_halt_wake_;

    uint32_t control_ = 0;
    uint32_t command_ = 0;
    uint32_t prev_command_ = 0;
    uint32_t reg_010_ = 0;
    uint32_t handshake_088_ = 0;
    uint32_t handshake_08c_ = 0;
    std::array<uint32_t, 10> scratch_{};
    WakeCtl wake_[2];
    Power power_ = Power::On;
    bool irq_level_ = false;
};

} // namespace sim
