// The QBF firmware: entering the image, the call block of its entry, its
// environment and the warm boot after deep standby.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "firmware/qbf.h"
#include "host/serial_backend.h"
#include "soc/aon.h"
#include "soc/board_values.h"
#include "soc/dma.h"
#include "soc/soc.h"
#include "soc_fake_board.h"

namespace sim::test {
namespace {

// Exercises the QBF firmware on a FakeBoard. A minimal one-segment ELF image is written to a temp
// file and a board is configured to boot it with a captured console. The firmware is then driven
// in two ways: through boot, for cold loading, missing or bad inputs and warm re-entry, and
// through hostcall, with a 15-word command block that the fixture writes into guest memory before
// the call and reads back after. WarmBootTest recreates the state the kernel leaves before deep
// standby: a DMA hash chain over memory, and markers and digest in AON scratch. It then checks
// that warm boot resumes only when all of them still agree.
constexpr uint32_t kImageVaddr = 0x80010000;
constexpr uint32_t kImageEntry = 0x80010400;
constexpr uint32_t kBlock = 0x80200000;   // the call block on the kernel's stack
constexpr uint32_t kBuf = 0x80201000;     // a kernel buffer
constexpr uint32_t kName = 0x80202000;

// A one-segment MIPS image: `code` bytes of file data, then `bss` zeroed bytes.
std::string write_image(const std::string &path, const std::vector<uint8_t> &code, uint32_t bss)
{
    // 84 bytes hold the 52-byte ELF header plus one 32-byte program header. File data starts at
    // offset 84, which p_offset at byte 56 records.
    std::vector<uint8_t> f(84, 0);
    auto put16 = [&](size_t off, uint16_t v) { memcpy(&f[off], &v, 2); };
    auto put32 = [&](size_t off, uint32_t v) { memcpy(&f[off], &v, 4); };
    // Magic, 32-bit class, little-endian data and version 1.
    memcpy(&f[0], "\x7f" "ELF\x01\x01\x01", 7);
    put16(16, 2);         // executable
    put16(18, 8);         // MIPS
    put32(20, 1);
    put32(24, kImageEntry);
    put32(28, 52);        // program headers
    put16(40, 52);
    put16(42, 32);
    put16(44, 1);
    put16(46, 40);
    put32(52, 1);         // PT_LOAD
    put32(56, 84);
    put32(60, kImageVaddr);
    // Physical address is the kseg0 address minus 0x80000000, so 0x80010000 loads at RAM offset
    // 0x10000.
    put32(64, kImageVaddr - 0x80000000);
    put32(68, code.size());
    // p_memsz is file size plus bss; the loader must zero the difference.
    put32(72, code.size() + bss);
    // Flags 7: read, write and execute.
    put32(76, 7);
    f.insert(f.end(), code.begin(), code.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(f.data()), f.size());
    return path;
}

class QbfTest : public ::testing::Test {
protected:
    QbfTest()
    {
        // The process id keeps parallel test processes from sharing an image file.
        image = testing::TempDir() + "qbf_image_" + std::to_string(getpid()) + ".elf";
        code.resize(0x500);
        // A counting byte pattern, so a misplaced or partial copy is visible in a memcmp.
        for (size_t i = 0; i < code.size(); i++)
            code[i] = uint8_t(i * 3 + 1);
        // 0x500 bytes of data and 0x1000 of bss, ending at RAM offset 0x11500.
        write_image(image, code, 0x1000);
        cfg.kernel_path = image;
        cfg.serial[0].kind = SerialSpec::Kind::Capture;
        cfg.serial[0].capture = console;
    }
    ~QbfTest() override { unlink(image.c_str()); }

    // ASSERT_NE returns only from this helper, so callers carry on with a null fw if the cast
    // fails.
    void attach()
    {
        attach_soc(board, cfg);
        fw = dynamic_cast<QbfFirmware *>(board.firmware());
        ASSERT_NE(fw, nullptr);
    }

    // A call as the kernel's wrappers make it: the block built on the stack,
    // pointers sign-extended, then the entry called with the handle.
    struct Call {
        // Command in w[0], status back in w[1]; other words depend on the command.
        uint64_t w[15] = {};
    };
    // Sign-extends a 32-bit guest address as a 64-bit kernel passes it: 0x80202000 becomes
    // 0xffffffff80202000.
    static uint64_t ptr(uint32_t va) { return uint64_t(int64_t(int32_t(va))); }
    // Places the block at kBlock, passes the handle in $a0 and the block address in $a1, runs the
    // hostcall, and returns w[1] as a signed status.
    int64_t call(Call &c, uint32_t handle = board::kFirmwareHandle)
    {
        thread.write_virt(kBlock, c.w, sizeof(c.w));
        thread.set_gpr(4, handle);
        thread.set_gpr(5, kBlock);
        fw->hostcall(thread, QbfFirmware::kHostCall);
        thread.read_virt(kBlock, c.w, sizeof(c.w));
        return int64_t(c.w[1]);
    }
    void put_string(uint32_t va, const std::string &s) { thread.write_virt(va, s.data(), s.size()); }
    std::string get_cstring(uint32_t va)
    {
        std::string s;
        char ch;
        // Stops at the first NUL or the first unreadable byte.
        while (thread.read_virt(va++, &ch, 1) && ch)
            s.push_back(ch);
        return s;
    }
    // Command 22 with the name given as pointer and length in w[6] and w[7], and the result buffer
    // and its size in w[8] and w[9]. A nonzero name_field replaces the pointer, which lets a test
    // pass it unextended.
    int64_t getenv(const std::string &name, uint32_t bufsize, uint64_t name_field = 0)
    {
        put_string(kName, name);
        Call c;
        c.w[0] = 22;
        c.w[4] = 40;
        c.w[6] = name_field ? name_field : ptr(kName);
        c.w[7] = name.size();
        c.w[8] = ptr(kBuf);
        c.w[9] = bufsize;
        return call(c);
    }

    FakeBoard board;
    FakeThread thread{board};
    BoardConfig cfg;
    std::shared_ptr<SerialCapture> console = std::make_shared<SerialCapture>();
    std::string image;
    std::vector<uint8_t> code;
    QbfFirmware *fw = nullptr;
};

TEST_F(QbfTest, ColdBootLoadsTheImageAndEntersItWithTheEntryWords)
{
    // Runs twice with different seals to show the seal reaches $a3 unchanged. Each pass builds a
    // fresh board and thread.
    for (uint32_t seal : {0x51424631u, 0x12345678u}) {
        FakeBoard b;
        FakeThread t(b);
        cfg.seal = seal;
        attach_soc(b, cfg);
        // Pre-filling 0x2000 bytes with 0xee shows both the bss being zeroed and where zeroing
        // stops: data ends at 0x10500, bss at 0x11500, and the byte there must stay 0xee.
        memset(b.ram() + 0x10000, 0xee, 0x2000);
        b.firmware()->boot(t, BootKind::Cold);
        // The message is streamed only on failure, when the list is not empty.
        ASSERT_TRUE(b.stops().empty()) << b.stops()[0].message;
        EXPECT_EQ(memcmp(b.ram() + 0x10000, code.data(), code.size()), 0);
        EXPECT_EQ(b.ram()[0x10000 + code.size()], 0);          // bss cleared
        EXPECT_EQ(b.ram()[0x10000 + code.size() + 0xfff], 0);
        EXPECT_EQ(b.ram()[0x10000 + code.size() + 0x1000], 0xee);
        EXPECT_EQ(t.pc(), kImageEntry);
        EXPECT_EQ(t.gpr(4), board::kFirmwareHandle);
        EXPECT_EQ(t.gpr(6), QbfFirmware::kEntry);
        EXPECT_EQ(t.gpr(7), seal);
        // The entry lies in the 0x9fc00000 boot region.
        EXPECT_EQ(t.gpr(6) & 0xfff00000, 0x9fc00000u);
        // Kernel mode, interrupts off, on the bootstrap vectors.
        EXPECT_EQ(t.cp0(12, 0) & 0x1f, 0u);
        EXPECT_TRUE(t.cp0(12, 0) & (1u << 22));
    }
}

TEST_F(QbfTest, RomHoldsTheEntryAndTheBootstrapVectors)
{
    attach();
    const std::vector<uint8_t> &rom = fw->rom();
    ASSERT_LE(rom.size(), kRomSize);
    auto word = [&](uint32_t off) {
        uint32_t w;
        memcpy(&w, &rom[off], 4);
        return w;
    };
    // Offsets 0, 0x200, 0x380 and 0x400 are the bootstrap exception vectors. The mask keeps the
    // opcode and function fields, so each must hold the hostcall instruction whatever its code
    // field.
    for (uint32_t off : {0x000u, 0x200u, 0x380u, 0x400u, QbfFirmware::kEntryOffset})
        EXPECT_EQ(word(off) & 0xfc00003f, kHostcallOpcode) << off;
    // Bits 6 to 25 carry the hostcall number.
    EXPECT_EQ((word(QbfFirmware::kEntryOffset) >> 6) & 0xfffff, QbfFirmware::kHostCall);
    EXPECT_EQ(word(QbfFirmware::kEntryOffset + 4), 0x03e00008u);  // jr ra
}

TEST_F(QbfTest, MissingImageStopsTheBoard)
{
    // Board setup still succeeds; the failure surfaces only at boot.
    cfg.kernel_path = image + ".missing";
    attach();
    fw->boot(thread, BootKind::Cold);
    ASSERT_EQ(board.stops().size(), 1u);
    EXPECT_EQ(board.stops()[0].why, StopReason::Fatal);
}

TEST_F(QbfTest, PlainBoardEnvironment)
{
    attach();
    std::string v;
    for (const char *name : {"BOOT_FLAGS", "QBF_BOARDNAME", "DRAM0_SIZE", "DRAM1_SIZE", "ETH0_HWADDR",
                             "ETH0_MDIO_MODE", "ETH0_PHY", "ETH0_PHYADDR", "ETH0_SPEED", "FLASH_SIZE",
                             "FLASH_TYPE", "KARVO_FFS_STARTAD", "KARVO_FFS_SIZE", "KARVO_PART_STARTAD",
                             "KARVO_PART_SIZE", "OCAP_PART_STARTAD", "OCAP_PART_SIZE"})
        EXPECT_TRUE(fw->environment().get(name, &v)) << name;
    fw->environment().get("DRAM0_SIZE", &v);
    EXPECT_EQ(v, "256");
    fw->environment().get("DRAM1_SIZE", &v);
    EXPECT_EQ(v, "0");
    fw->environment().get("ETH0_HWADDR", &v);
    // 17 characters: six two-digit hex bytes and five separators.
    EXPECT_EQ(v.size(), 17u);
}

TEST_F(QbfTest, BoardFileThenAppendThenEnvOptions)
{
    std::string file = testing::TempDir() + "qbf_env_" + std::to_string(getpid());
    // The file has a comment, a blank line and a CRLF line. The expected "bench-7" shows the
    // carriage return is stripped.
    std::ofstream(file) << "# a board\n\nQBF_BOARDNAME=bench-7\r\nBOOT_FLAGS=from file\nETH0_PHY=RGMII\n"
                           "DRAM0_SIZE=512\n";
    cfg.env_file = file;
    cfg.append = "console=ttyS0 quiet";
    cfg.append_given = true;
    cfg.dram0_size = 1024ull << 20;
    cfg.env = {{"ETH0_PHY", "MII"}, {"EXTRA", "a=b c"}};
    attach();
    // Removing the file right after attach shows it is read during setup.
    unlink(file.c_str());
    std::string v;
    struct Case {
        const char *name, *want;
    } cases[] = {
        {"QBF_BOARDNAME", "bench-7"}, {"BOOT_FLAGS", "console=ttyS0 quiet"}, {"ETH0_PHY", "MII"},
        {"EXTRA", "a=b c"}, {"DRAM0_SIZE", "512"}, {"ETH0_SPEED", "0"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(fw->environment().get(c.name, &v)) << c.name;
        EXPECT_EQ(v, c.want) << c.name;
    }
}

TEST_F(QbfTest, BadBoardFileStopsTheBoot)
{
    std::string file = testing::TempDir() + "qbf_bad_env_" + std::to_string(getpid());
    std::ofstream(file) << "GOOD=1\nno equals sign here\n";
    cfg.env_file = file;
    attach();
    unlink(file.c_str());
    // Setup records the error with its line, but only boot stops the board.
    EXPECT_NE(fw->setup_error().find("line 2"), std::string::npos);
    fw->boot(thread, BootKind::Cold);
    ASSERT_EQ(board.stops().size(), 1u);
    EXPECT_EQ(board.stops()[0].why, StopReason::Fatal);
}

TEST_F(QbfTest, GetenvOfSetAndUnsetVariables)
{
    cfg.append = "root=ubi0:rootfs console=ttyS0";
    cfg.append_given = true;
    attach();
    // Success returns 0 and the buffer holds the full append string with its terminator.
    EXPECT_EQ(getenv("BOOT_FLAGS", 4096), 0);
    EXPECT_EQ(get_cstring(kBuf), cfg.append);

    // The name is its length's worth of bytes: no terminator is sent.
    put_string(kBuf, std::string("untouched", 10));
    // A prefix of a real name is not found, and on not-found the buffer is left as it was.
    EXPECT_EQ(getenv("QBF_BOARDNA", 4096), kQbfErrNotFound);
    EXPECT_EQ(get_cstring(kBuf), "untouched");
    put_string(kName + 13, "ME");
    EXPECT_EQ(getenv("NO_SUCH_VAR", 64), kQbfErrNotFound);

    // Too small a buffer: cut, terminated, and reported.
    EXPECT_EQ(getenv("BOOT_FLAGS", 5), kQbfErrTruncated);
    EXPECT_EQ(get_cstring(kBuf), "root");
}

TEST_F(QbfTest, PointersMustBeSignExtended)
{
    attach();
    // The same address zero-extended is refused.
    EXPECT_EQ(getenv("BOOT_FLAGS", 64, uint64_t(kName)), kQbfErrBadAddress);
    EXPECT_EQ(getenv("BOOT_FLAGS", 64, ptr(kName)), 0);
    uint32_t addr;
    // qbf_pointer accepts a value only when the upper 32 bits copy bit 31. For example, 0x80001000
    // with zero upper bits fails, and upper ones over 0x00001000 fail.
    EXPECT_TRUE(qbf_pointer(0xffffffff80001000ull, &addr));
    EXPECT_EQ(addr, 0x80001000u);
    EXPECT_TRUE(qbf_pointer(0x00001000ull, &addr));
    EXPECT_FALSE(qbf_pointer(0x0000000080001000ull, &addr));
    EXPECT_FALSE(qbf_pointer(0xffffffff00001000ull, &addr));
}

TEST_F(QbfTest, SetenvThenGetenv)
{
    attach();
    put_string(kName, "MYVAR");
    put_string(kBuf + 0x100, "hello world");
    Call c;
    // Command 23 takes the name in w[6] and w[7] and the value in w[8] and w[9], here the 11 bytes
    // of "hello world".
    c.w[0] = 23;
    c.w[4] = 40;
    c.w[6] = ptr(kName);
    c.w[7] = 5;
    c.w[8] = ptr(kBuf + 0x100);
    c.w[9] = 11;
    EXPECT_EQ(call(c), 0);
    EXPECT_EQ(getenv("MYVAR", 64), 0);
    EXPECT_EQ(get_cstring(kBuf), "hello world");
}

TEST_F(QbfTest, ConsoleHandleAndWriteblk)
{
    attach();
    Call h;
    // Command 9 returns a handle in w[2].
    h.w[0] = 9;
    ASSERT_EQ(call(h), 0);
    uint64_t handle = h.w[2];
    EXPECT_EQ(handle, board::kConsoleHandle);

    std::string msg = "PANIC: bad chip\r\n";
    put_string(kBuf, msg);
    Call w;
    // Command 14 writes w[7] bytes from w[6] to handle w[2] and reports the count in w[8].
    w.w[0] = 14;
    w.w[2] = handle;
    w.w[4] = 40;
    w.w[6] = ptr(kBuf);
    w.w[7] = msg.size();
    EXPECT_EQ(call(w), 0);
    EXPECT_EQ(w.w[8], msg.size());
    EXPECT_EQ(console->output(), msg);

    w.w[2] = 77;
    EXPECT_EQ(call(w), kQbfErrBadHandle);
    Call other;
    other.w[0] = 9;
    other.w[3] = 5;
    // Command 9 with w[3] set to 5 fails.
    EXPECT_LT(call(other), 0);
}

TEST_F(QbfTest, ConsoleInput)
{
    attach();
    Call s;
    // Command 12 on the console reports pending input in w[5]: 0 before the feed, 1 after.
    s.w[0] = 12;
    s.w[2] = board::kConsoleHandle;
    ASSERT_EQ(call(s), 0);
    EXPECT_EQ(s.w[5], 0u);
    console->feed("yes");
    ASSERT_EQ(call(s), 0);
    EXPECT_EQ(s.w[5], 1u);
    Call r;
    // Command 13 reads up to w[7] bytes into w[6] and returns the count in w[8]: 3 for "yes".
    r.w[0] = 13;
    r.w[2] = board::kConsoleHandle;
    r.w[6] = ptr(kBuf);
    r.w[7] = 16;
    ASSERT_EQ(call(r), 0);
    EXPECT_EQ(r.w[8], 3u);
    char got[3];
    thread.read_virt(kBuf, got, 3);
    EXPECT_EQ(std::string(got, 3), "yes");
}

TEST_F(QbfTest, ExitColdAndWarm)
{
    attach();
    Call cold;
    cold.w[0] = 1;
    cold.w[4] = 8;
    cold.w[5] = 1;
    call(cold);
    Call warm;
    warm.w[0] = 1;
    // Setting w[3] turns the exit into a reset; the plain form stops with the status from w[5].
    warm.w[3] = 1;
    warm.w[4] = 8;
    call(warm);
    // The fake board records both stops and keeps accepting calls.
    ASSERT_EQ(board.stops().size(), 2u);
    EXPECT_EQ(board.stops()[0].why, StopReason::GuestExit);
    EXPECT_EQ(board.stops()[0].status, 1);
    EXPECT_EQ(board.stops()[1].why, StopReason::Reset);
}

TEST_F(QbfTest, InformationCommands)
{
    cfg.dram0_size = 1024ull << 20;
    attach();
    Call info;
    info.w[0] = 0;
    info.w[4] = 80;
    // Command 0 returns the firmware version in w[5] and total DRAM in w[6].
    ASSERT_EQ(call(info), 0);
    EXPECT_EQ(info.w[5], board::kFirmwareVersion);
    EXPECT_EQ(info.w[6], 1024ull << 20);

    struct Region {
        uint64_t start, length;
    } want[] = {{0, 256ull << 20}, {0x20000000, 768ull << 20}};
    for (uint64_t i = 0; i < 3; i++) {
        Call m;
        m.w[0] = 5;
        m.w[4] = 32;
        m.w[5] = i;
        int64_t st = call(m);
        if (i == 2) {
            EXPECT_LT(st, 0);
            break;
        }
        ASSERT_EQ(st, 0);
        EXPECT_EQ(m.w[7], want[i].start);
        EXPECT_EQ(m.w[8], want[i].length);
    }

    Call t1, t2;
    t1.w[0] = t2.w[0] = 4;
    call(t1);
    // One millisecond of CPU cycles must advance the command 4 counter in w[5] by one millisecond
    // of firmware ticks.
    board.advance(kCpuHz / 1000);
    call(t2);
    EXPECT_EQ(t2.w[5] - t1.w[5], board::kFirmwareTickHz / 1000);

    put_string(kName, "tty2");
    Call d;
    // Command 17 looks up a device by name and length and returns its type in w[9].
    d.w[0] = 17;
    d.w[6] = ptr(kName);
    d.w[7] = 4;
    EXPECT_EQ(call(d), 0);
    EXPECT_EQ(d.w[9], board::kDeviceTypeSerial);
}

TEST_F(QbfTest, UnknownCommandsAndHandlesAreErrors)
{
    attach();
    // 0x100000000 would be command 0 if only 32 bits were read; it must fail, so the full word
    // counts.
    for (uint64_t cmd : {2ull, 7ull, 24ull, 99ull, 0x100000000ull}) {
        Call c;
        c.w[0] = cmd;
        EXPECT_LT(call(c), 0) << cmd;
    }
    Call c;
    c.w[0] = 9;
    EXPECT_EQ(call(c, 0x1234), kQbfErrBadHandle);
    EXPECT_TRUE(board.stops().empty());
}

TEST_F(QbfTest, EarlyExceptionIsReportedAndStopsTheBoard)
{
    attach();
    // Cause 0x0c holds exception code 3 in bits 2 to 6, which the stop status reports. The EPC
    // must appear in hex on the console.
    thread.set_cp0(13, 0, 0x0000000c);
    thread.set_cp0(14, 0, 0x80012344);
    fw->hostcall(thread, QbfFirmware::kHostGeneral);
    ASSERT_EQ(board.stops().size(), 1u);
    EXPECT_EQ(board.stops()[0].why, StopReason::Fatal);
    EXPECT_EQ(board.stops()[0].status, 3);
    EXPECT_NE(console->output().find("80012344"), std::string::npos);
}

// Deep standby as the kernel leaves it: the chain over the image area and
// the re-entry page, the digest it produced, the marker and re-entry address.
class WarmBootTest : public QbfTest {
protected:
    // These are physical RAM offsets; the scratch words hold the digest address through kseg0.
    static constexpr uint32_t kOut = 0x300000;     // the 64 KiB output buffer
    static constexpr uint32_t kChain = 0x2f0000;
    // Physical 0x12340 lies inside the third chunk, which covers 0x11000 to 0x21000.
    static constexpr uint32_t kReentry = 0x80012340;

    void leave_for_firmware()
    {
        attach();
        // A position-dependent pattern, so any flipped or reloaded byte changes the hash.
        for (uint32_t i = 0x1000; i < 0x80000; i++)
            board.ram()[i] = uint8_t(i * 13 + (i >> 9));
        struct Chunk {
            uint32_t src, len;
        } chunks[] = {{0x10000, 0x10000}, {0x1000, 0x10000}, {0x11000, 0x10000}};
        for (unsigned i = 0; i < 3; i++) {
            bool last = i == 2;
            uint32_t w[8] = {chunks[i].src, kOut, chunks[i].len | (last ? 1u << 30 : 0),
                             last ? 0 : kChain + 32 * (i + 1),
                             (board::kHashKeySlot * 6) | (1u << 8) | (i == 0 ? 1u << 10 : 0) | (1u << 11)};
            memcpy(board.ram() + kChain + 32 * i, w, 32);
        }
        MemDma *dma = board.device<MemDma>(board::kDmaBase);
        uint64_t bytes;
        std::string err;
        ASSERT_TRUE(dma->run_chain(kChain, &bytes, &err)) << err;
        Aon *aon = board.device<Aon>(board::kAonBase);
        uint32_t digest[4];
        // The digest is the last 16 bytes of the output. The buffer is zeroed afterwards, so the
        // firmware must recompute rather than reread it.
        memcpy(digest, board.ram() + kOut + 0x10000 - 16, 16);
        memset(board.ram() + kOut, 0, 0x10000);
        // Scratch words hold the marker, re-entry address, chain address, key slot, digest
        // address, four digest words and the byte count from run_chain.
        aon->set_scratch(0x200, board::kWarmBootMarker);
        aon->set_scratch(0x204, kReentry);
        aon->set_scratch(0x208, kChain);
        aon->set_scratch(0x20c, board::kHashKeySlot);
        aon->set_scratch(0x210, 0x80000000 + kOut + 0x10000 - 16);
        for (unsigned i = 0; i < 4; i++)
            aon->set_scratch(0x214 + 4 * i, digest[i]);
        aon->set_scratch(0x224, uint32_t(bytes));
    }
    Aon &aon() { return *board.device<Aon>(board::kAonBase); }
};

TEST_F(WarmBootTest, IntactMemoryReentersTheKernel)
{
    leave_for_firmware();
    fw->boot(thread, BootKind::Warm);
    EXPECT_EQ(thread.pc(), kReentry);
    EXPECT_TRUE(board.stops().empty());
    // No image was loaded over the kernel's memory.
    EXPECT_EQ(board.ram()[0x10000], uint8_t(0x10000 * 13 + (0x10000 >> 9)));
}

enum class Spoil { ImageByte, ReentryPageByte, NoMarker, OtherKeySlot, WrongLength };

class WarmBootSpoiltTest : public WarmBootTest, public ::testing::WithParamInterface<Spoil> {};

TEST_P(WarmBootSpoiltTest, AnyReasonToDistrustMemoryBootsCold)
{
    leave_for_firmware();
    switch (GetParam()) {
    case Spoil::ImageByte:
        // 0x1234 lies inside the second chunk.
        board.ram()[0x1234] ^= 1;
        break;
    case Spoil::ReentryPageByte:
        // 0x1fff0 lies inside the third chunk, which also holds the re-entry address.
        board.ram()[0x1fff0] ^= 0x40;
        break;
    case Spoil::NoMarker:
        aon().set_scratch(0x200, 0);
        break;
    case Spoil::OtherKeySlot:
        aon().set_scratch(0x20c, 5);
        break;
    case Spoil::WrongLength:
        // The saved length no longer matches what the chain produced.
        aon().set_scratch(0x224, 0x20000);
        break;
    }
    fw->boot(thread, BootKind::Warm);
    // Each spoilt case falls back to a cold load and the image entry, without stopping the board.
    EXPECT_EQ(thread.pc(), kImageEntry);
    EXPECT_TRUE(board.stops().empty());
}

INSTANTIATE_TEST_SUITE_P(Spoilt, WarmBootSpoiltTest,
                         ::testing::Values(Spoil::ImageByte, Spoil::ReentryPageByte, Spoil::NoMarker,
                                           Spoil::OtherKeySlot, Spoil::WrongLength));

TEST_F(WarmBootTest, WithoutHashingOnlyTheMarkerCounts)
{
    leave_for_firmware();
    // A zero chain address skips the hash check, so the flipped byte at 0x1234 goes unnoticed and
    // re-entry proceeds.
    aon().set_scratch(0x208, 0);
    board.ram()[0x1234] ^= 1;
    fw->boot(thread, BootKind::Warm);
    EXPECT_EQ(thread.pc(), kReentry);
}

} // namespace
} // namespace sim::test
