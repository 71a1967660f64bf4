#pragma once
// Register blocks whose registers only hold what is written to them (pin
// multiplexing, chip selects, clock channels, memory-controller settings):
// the kernel programs them and reads them back, and a few status bits are
// computed from the rest.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include "core/device.h"

namespace sim {

class RegisterFile final : public Device {
public:
    // Given an offset and the word stored there, the value a read returns.
    using ReadFilter = std::function<uint32_t(const RegisterFile &, uint32_t offset, uint32_t stored)>;

    RegisterFile(const char *name, uint32_t window,
                 std::initializer_list<std::pair<uint32_t, uint32_t>> reset_values = {},
                 ReadFilter filter = nullptr);

    const char *name() const override { return name_; }
    uint32_t window() const override { return window_; }
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    uint32_t word(uint32_t offset) const;

private:
    const char *name_;
    uint32_t window_;
    std::unordered_map<uint32_t, uint32_t> reset_values_;
    std::unordered_map<uint32_t, uint32_t> words_;
    ReadFilter filter_;
};

} // namespace sim
