/*
 * Models a memory-to-memory DMA engine driven by three registers: the first descriptor address, a
 * control word whose bit 0 going from 0 to 1 starts a run, and a status word. start walks the
 * whole descriptor chain at once through read_phys and write_phys, and can pass each descriptor's
 * data through a keyed block transform chained from block to block. Status then stays busy for a
 * time in proportion to the bytes moved. A scheduled event clears busy, or sets the error bit if
 * the walk failed.
 */
#include "soc/dma.h"

#include <cstring>
#include <vector>

#include "soc/board_values.h"

namespace sim {

namespace {

// run_chain refuses any longer length, although the masked field can hold 25 bits.
constexpr uint32_t kMaxLength = 1u << 24;        // 16 MiB, the length field's reach
// Bounds the walk, so a chain whose next pointers loop fails with an error.
constexpr unsigned kMaxDescriptors = 1u << 20;   // a looping chain ends here

uint32_t rotl(uint32_t v, unsigned n)
{
    return (v << n) | (v >> (32 - n));
}

uint64_t mix64(uint64_t z)
{
    z += 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Derives a slot's four key words by mixing the secret with 2*slot and with 2*slot+1; each mix
// gives two words, low half first.
std::array<uint32_t, 4> slot_key(unsigned slot)
{
    uint64_t a = mix64(board::kDmaKeySecret ^ (2ull * slot));
    uint64_t b = mix64(board::kDmaKeySecret ^ (2ull * slot + 1));
    return {static_cast<uint32_t>(a), static_cast<uint32_t>(a >> 32), static_cast<uint32_t>(b),
            static_cast<uint32_t>(b >> 32)};
}

struct Descriptor {
    uint32_t src, dst, len, next;
    uint32_t keysel, mode;
    bool seq_start, end;
};

} // namespace

MemDma::MemDma(BoardServices &board) : board_(board) {}

uint32_t MemDma::window() const
{
    return board::kDmaWindow;
}

void MemDma::reset()
{
    // Cancels a pending completion so that it cannot change status after the reset.
    if (done_event_ != kNoEvent)
        board_.cancel(done_event_);
    done_event_ = kNoEvent;
    first_ = control_ = status_ = 0;
}

// Add-rotate-xor rounds over four words with the slot's key mixed in each
// round: no cryptographic claim, but every input bit reaches every output bit.
MemDma::Block MemDma::transform_block(unsigned slot, const Block &in)
{
    // Slots wrap modulo kDmaKeySlots, so slot 35 uses the key of slot 3.
    auto k = slot_key(slot % board::kDmaKeySlots);
    uint32_t x0 = in[0] ^ k[0], x1 = in[1] ^ k[1], x2 = in[2] ^ k[2], x3 = in[3] ^ k[3];
    for (uint32_t r = 0; r < 16; r++) {
        x0 += x1;
        x3 = rotl(x3 ^ x0, 16);
        x2 += x3;
        x1 = rotl(x1 ^ x2, 12);
        x0 += x1 ^ k[r & 3] ^ r;
        x3 = rotl(x3 ^ x0, 8);
        x2 += x3;
        x1 = rotl(x1 ^ x2, 7);
    }
    return {x0 ^ k[2], x1 ^ k[3], x2 ^ k[0], x3 ^ k[1]};
}

bool MemDma::run_chain(uint32_t first, uint64_t *bytes, std::string *error)
{
    uint32_t addr = first;
    Block chain{};
    *bytes = 0;
    std::vector<uint8_t> buf;
    for (unsigned n = 0;; n++) {
        if (n == kMaxDescriptors) {
            *error = "descriptor chain does not end";
            return false;
        }
        uint32_t w[8];
        if (!board_.read_phys(addr, w, sizeof(w))) {
            *error = "descriptor at " + std::to_string(addr) + " is not in memory";
            return false;
        }
        // Unpacks the eight words: the length is the low 25 bits of word 2, bit 30 ends the chain,
        // and next is aligned down to 32 bytes. Word 4 holds key select (bits 0-7), mode (bits
        // 8-9) and a chain-restart flag (bit 10); words 5 to 7 are ignored.
        Descriptor d{w[0], w[1], w[2] & 0x1ffffff, w[3] & ~0x1fu,
                     w[4] & 0xff, (w[4] >> 8) & 3, (w[4] & (1u << 10)) != 0, (w[2] & (1u << 30)) != 0};
        if (d.len > kMaxLength) {
            *error = "descriptor at " + std::to_string(addr) + " is longer than 16 MiB";
            return false;
        }
        buf.resize(d.len);
        if (!board_.read_phys(d.src, buf.data(), d.len)) {
            *error = "source " + std::to_string(d.src) + " is not in memory";
            return false;
        }
        // Mode 0 copies the data unchanged; any other mode transforms it.
        if (d.mode != 0) {
            // Otherwise the chaining value carries over from the previous descriptor.
            if (d.seq_start)
                chain = {};
            // keysel 20, for example, gives slot 3.
            unsigned slot = d.keysel / 6;
            // Each 16-byte block is XORed with the previous transformed block first. A short last
            // block is zero-padded and only its first take bytes are written back, so the output
            // is as long as the input.
            for (uint32_t off = 0; off < d.len; off += 16) {
                uint8_t blk[16] = {};
                uint32_t take = d.len - off < 16 ? d.len - off : 16;
                memcpy(blk, buf.data() + off, take);
                Block in;
                memcpy(in.data(), blk, 16);
                for (unsigned i = 0; i < 4; i++)
                    in[i] ^= chain[i];
                chain = transform_block(slot, in);
                memcpy(blk, chain.data(), 16);
                memcpy(buf.data() + off, blk, take);
            }
        }
        // An error stops the walk, but the descriptors already handled have written their
        // destinations.
        if (!board_.write_phys(d.dst, buf.data(), d.len)) {
            *error = "destination " + std::to_string(d.dst) + " is not in memory";
            return false;
        }
        *bytes += d.len;
        // A next of 0 also ends the chain.
        if (d.end || d.next == 0)
            return true;
        addr = d.next;
    }
}

// The chain is walked at once; the engine then reports busy for as long as
// the transfer would take, and software only looks once it is idle.
void MemDma::start()
{
    uint64_t bytes = 0;
    std::string error;
    bool ok = run_chain(first_, &bytes, &error);
    if (!ok)
        board_.log("m2m-dma: " + error);
    status_ = kStatusBusy;
    // One tick per 8 bytes plus one, so even an empty chain is busy for a tick; 4096 bytes gives
    // 513 ticks.
    Tick busy = bytes / board::kDmaBytesPerCycle + 1;
    // A failed walk still shows busy first, then the error bit when this event fires.
    done_event_ = board_.schedule(board_.now() + busy, [this, ok] {
        done_event_ = kNoEvent;
        status_ = ok ? 0 : kStatusError;
    });
}

uint32_t MemDma::read(uint32_t offset, unsigned size)
{
    (void)size;
    switch (offset) {
    case 0x04:
        return first_;
    case 0x08:
        return control_;
    case 0x14:
        return status_;
    default:
        board_.log("m2m-dma: read of unmodelled offset " + std::to_string(offset));
        return 0;
    }
}

void MemDma::write(uint32_t offset, uint32_t value, unsigned size)
{
    (void)size;
    switch (offset) {
    case 0x04:
        first_ = value;
        break;
    case 0x08: {
        // Starts only on a rising edge of bit 0 with no completion pending, so writing 1 again
        // during a run does nothing.
        bool run = (value & 1) && !(control_ & 1);
        control_ = value;
        if (run && done_event_ == kNoEvent)
            start();
        break;
    }
    case 0x14:
        // Status is read-only; writes to it are dropped.
        break;
    default:
        board_.log("m2m-dma: write of unmodelled offset " + std::to_string(offset));
        break;
    }
}

} // namespace sim
