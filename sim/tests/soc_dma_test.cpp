// The memory-to-memory DMA engine: descriptor chains as the board's driver
// builds them, copy mode, and the keyed transform behind the memory digest.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "soc/dma.h"
#include "soc_fake_board.h"

namespace sim::test {
namespace {

// One descriptor's worth of work: source, destination, byte count, key slot and mode. The tests
// use mode 0 to copy and mode 1 for the digest.
struct Chunk {
    uint32_t src, dst, len;
    unsigned slot, mode;
};

class DmaTest : public ::testing::Test {
protected:
    // Lays out the chain at `at` exactly as the driver does.
    void build_chain(uint32_t at, const std::vector<Chunk> &chunks)
    {
        // Each descriptor takes 32 bytes at at + 32 * i, and its eight words start at zero, so
        // words 5 to 7 are always 0.
        for (size_t i = 0; i < chunks.size(); i++) {
            const Chunk &p = chunks[i];
            bool first = i == 0, last = i + 1 == chunks.size();
            uint32_t w[8] = {};
            w[0] = p.src;
            w[1] = p.dst;
            // Bit 30 of the length word marks the last descriptor. Every length used here stays
            // well below that bit.
            w[2] = p.len | (last ? 1u << 30 : 0);
            // Points at the next 32-byte slot, or 0 on the last descriptor. For example, with at =
            // 0x1000, descriptor 0 links to 0x1020.
            w[3] = last ? 0 : at + 32 * uint32_t(i + 1);
            // Low byte is slot * 6 truncated to 8 bits (slot 3 gives 18), and the mode starts at
            // bit 8. Bit 10 is set only on a first descriptor with a nonzero mode, bit 11 is
            // always set, bit 12 marks the first descriptor and bit 13 the last.
            w[4] = ((p.slot * 6) & 0xff) | (p.mode << 8) | (first && p.mode ? 1u << 10 : 0) | (1u << 11) |
                   (first ? 1u << 12 : 0) | (last ? 1u << 13 : 0);
            // The chain goes into the same board RAM the engine reads its data from.
            memcpy(board.ram() + at + 32 * i, w, sizeof(w));
        }
    }
    // Writes a deterministic pattern. Because 7 is odd, seed * 131 + i * 7 alone would repeat
    // every 256 bytes; the i >> 8 term shifts each 256-byte page so the pages differ.
    void fill(uint32_t pa, uint32_t len, uint32_t seed)
    {
        for (uint32_t i = 0; i < len; i++)
            board.ram()[pa + i] = uint8_t(seed * 131 + i * 7 + (i >> 8));
    }
    // The digest computed straight from the block function over the bytes.
    MemDma::Block reference(unsigned slot, const std::vector<std::pair<uint32_t, uint32_t>> &areas)
    {
        // The chain value starts at zero, so the first block goes into the transform unchanged.
        // Each later block is XORed with the previous output first, like cipher block chaining.
        MemDma::Block chain{};
        for (auto [pa, len] : areas) {
            // Steps 16 bytes at a time. Every area length used here is a multiple of 16, so
            // nothing past len is read.
            for (uint32_t off = 0; off < len; off += 16) {
                MemDma::Block in;
                memcpy(in.data(), board.ram() + pa + off, 16);
                for (int i = 0; i < 4; i++)
                    in[i] ^= chain[i];
                // chain is not reset between areas, so the result depends on the order in which
                // the areas are listed.
                chain = MemDma::transform_block(slot, in);
            }
        }
        return chain;
    }
    // Starts the engine the way the driver does and waits for idle.
    void run(uint32_t first)
    {
        // Clearing control first makes the start below a fresh 0-to-1 write. Clearing it again
        // after idle lets the same fixture run several chains in a row, as digest() does.
        dma.write(0x08, 0, 4);
        dma.write(0x04, first, 4);
        dma.write(0x08, 1, 4);
        // The engine's work lands through board events, so only advancing virtual time lets busy
        // drop.
        while (dma.read(0x14, 4) & MemDma::kStatusBusy)
            board.advance(1000);
        dma.write(0x08, 0, 4);
    }

    FakeBoard board;
    MemDma dma{board};
};

TEST_F(DmaTest, CopyChainMovesEveryBlockAndStaysBusyMeanwhile)
{
    fill(0x10000, 0x3000, 1);
    std::vector<Chunk> p = {{0x10000, 0x40000, 0x1000, 0, 0},
                            {0x11000, 0x41000, 0x1000, 0, 0},
                            {0x12000, 0x42000, 0x800, 0, 0}};
    build_chain(0x1000, p);
    // 0x04 holds the first descriptor's address and reads back as written.
    dma.write(0x04, 0x1000, 4);
    EXPECT_EQ(dma.read(0x04, 4), 0x1000u);
    dma.write(0x08, 1, 4);
    // Right after the start only busy is set in the low two status bits: the copy takes virtual
    // time rather than finishing inside the write.
    EXPECT_EQ(dma.read(0x14, 4) & 3, MemDma::kStatusBusy);
    while (dma.read(0x14, 4) & MemDma::kStatusBusy)
        board.advance(1000);
    // 0x2800 is the three lengths together: 0x1000 + 0x1000 + 0x800.
    EXPECT_EQ(memcmp(board.ram() + 0x10000, board.ram() + 0x40000, 0x2800), 0);
    EXPECT_EQ(board.ram()[0x42800], 0);  // nothing past the last length
    // Idle and error-free reads as 0.
    EXPECT_EQ(dma.read(0x14, 4), 0u);
}

TEST_F(DmaTest, DigestChainsAcrossDescriptorsAndLandsAtTheEndOfTheLastBlock)
{
    // Like deep standby: three areas, every chunk written to one buffer.
    fill(0x1000, 0x4000, 2);
    fill(0x20000, 0x2000, 3);
    const uint32_t out = 0x100000;
    // Every descriptor targets the same buffer, and the areas are listed out of address order, so
    // the digest must follow descriptor order.
    build_chain(0x800, {{0x20000, out, 0x2000, 3, 1}, {0x1000, out, 0x2000, 3, 1}, {0x3000, out, 0x2000, 3, 1}});
    run(0x800);
    MemDma::Block want = reference(3, {{0x20000, 0x2000}, {0x1000, 0x2000}, {0x3000, 0x2000}});
    MemDma::Block got;
    // The digest is the last 16 bytes of the last descriptor's output, ending at out + 0x2000.
    memcpy(got.data(), board.ram() + out + 0x2000 - 16, 16);
    EXPECT_EQ(got, want);
}

TEST_F(DmaTest, DigestChangesWithAnyByteAndWithTheKeySlot)
{
    fill(0x1000, 0x8000, 4);
    const uint32_t out = 0x100000;
    // Rebuilds the chain on every call so the key slot can change between runs.
    auto digest = [&](unsigned slot) {
        build_chain(0x800, {{0x1000, out, 0x4000, slot, 1}, {0x5000, out, 0x4000, slot, 1}});
        run(0x800);
        MemDma::Block d;
        memcpy(d.data(), board.ram() + out + 0x4000 - 16, 16);
        return d;
    };
    MemDma::Block base = digest(3);
    // The same bytes and slot give the same digest, so no state carries over from one run to the
    // next.
    EXPECT_EQ(digest(3), base);
    EXPECT_NE(digest(4), base);
    // A single bit in the first descriptor's area is flipped and then restored before the second
    // check touches 0x5000 + 0x3fff, the final byte of the second area.
    board.ram()[0x1000 + 0x123] ^= 0x01;
    EXPECT_NE(digest(3), base);
    board.ram()[0x1000 + 0x123] ^= 0x01;
    board.ram()[0x5000 + 0x3fff] ^= 0x80;
    EXPECT_NE(digest(3), base);
}

TEST_F(DmaTest, ChainTheEngineCannotFollowEndsInError)
{
    // Each case is a single-descriptor chain. The first reads far past the default 4 MiB of RAM;
    // the second is one byte over 16 MiB.
    struct Case {
        const char *what;
        Chunk p;
    } cases[] = {
        {"source outside memory", {0x3ff0000, 0x1000, 0x20000, 0, 0}},
        {"longer than 16 MiB", {0x1000, 0x2000, (1u << 24) + 1, 0, 0}},
    };
    for (const Case &c : cases) {
        build_chain(0x800, {c.p});
        run(0x800);
        // After each failing chain, status is exactly the error bit, with busy already clear.
        EXPECT_EQ(dma.read(0x14, 4), MemDma::kStatusError) << c.what;
    }
    uint64_t bytes;
    std::string err;
    // Exactly 16 MiB must be accepted. The chain is built in the small board's RAM, and its single
    // 32-byte descriptor is copied into a 40 MiB board that can hold the whole transfer.
    build_chain(0x800, {{0x1000, 0x2000, 1u << 24, 0, 0}});
    FakeBoard big(40u << 20);
    MemDma dma2(big);
    memcpy(big.ram() + 0x800, board.ram() + 0x800, 32);
    // run_chain is called directly: it returns success, the bytes moved and any error text.
    EXPECT_TRUE(dma2.run_chain(0x800, &bytes, &err)) << err;
    EXPECT_EQ(bytes, 1u << 24);
}

} // namespace
} // namespace sim::test
