#pragma once
// The chip-control block: identification, bond-out options, pin-multiplexing
// words and the software reset.
#include <cstdint>
#include <unordered_map>

#include "core/device.h"

namespace sim {

class ChipCtl final : public Device {
public:
    ChipCtl(BoardServices &board, uint32_t chip_id, uint32_t bond_out);

    const char *name() const override { return "chipctl"; }
    uint32_t window() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override { words_.clear(); }

private:
    BoardServices &board_;
    uint32_t chip_id_;
    uint32_t bond_out_;
    std::unordered_map<uint32_t, uint32_t> words_;
};

} // namespace sim
