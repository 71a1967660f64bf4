#pragma once
// The memory-to-memory DMA engine: it walks a chain of 32-byte descriptors in
// memory, copying each block or running it through the keyed transform.
//
// The transform is a keyed 128-bit block function chained from block to
// block (each output block is the function of the input block XORed with the
// previous output), restarted at a descriptor that starts a sequence and
// carried across the descriptors after it.  Each descriptor writes its output
// blocks to its destination, so the last 16 bytes a sequence writes are a
// digest of everything it read: that is the memory hash of deep standby.
// Modes 1 to 3 all select this transform.
#include <array>
#include <cstdint>
#include <string>

#include "core/device.h"

namespace sim {

class MemDma final : public Device {
public:
    using Block = std::array<uint32_t, 4>;

    explicit MemDma(BoardServices &board);

    const char *name() const override { return "m2m-dma"; }
    uint32_t window() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;

    // Runs a whole chain at once, as the firmware's warm-boot check does with
    // the chain the kernel left.  Returns the number of bytes moved, or
    // false (with the reason) on a descriptor the engine cannot follow.
    bool run_chain(uint32_t first, uint64_t *bytes, std::string *error);

    // The keyed block function of slot `slot`, for tests that compute the
    // expected digest independently of the chain walk.
    static Block transform_block(unsigned slot, const Block &in);

    static constexpr uint32_t kStatusBusy = 0x3;
    static constexpr uint32_t kStatusError = 0x4;

private:
    void start();

    BoardServices &board_;
    uint32_t first_ = 0;
    uint32_t control_ = 0;
    uint32_t status_ = 0;
    EventId done_event_ = kNoEvent;
};

} // namespace sim
