/*
 * Implements a firmware whose ROM holds only small stubs that trap to the host: the constructor
 * writes them, and hostcall receives the codes they raise. On boot the firmware sets up the first
 * UART and then takes one of two paths. It either resumes the kernel from the always-on block's
 * scratch area after re-running and checking its memory-digest DMA chain, or it loads the kernel
 * ELF into physical memory and enters it with the handle and call-entry address in argument
 * registers. Kernel calls arrive as a 120-byte block at a1, which dispatch routes by command
 * number to the cmd_ handlers; the result goes back into the block and into v0. An environment
 * build error is held until boot, which turns it into a fatal stop.
 */
#include "firmware/qbf.h"

#include <cstring>

#include "core/elf.h"
#include "host/serial_backend.h"
#include "soc/aon.h"
#include "soc/board_values.h"
#include "soc/dma.h"
#include "soc/uart.h"

namespace sim {

namespace {

constexpr uint32_t kSdbbp = kHostcallOpcode;
constexpr uint32_t kJrRa = 0x03e00008;
constexpr uint32_t kBranchSelf = 0x1000ffff;
constexpr uint32_t kNop = 0;

constexpr uint32_t kStatusCu0 = 1u << 28;
constexpr uint32_t kStatusBev = 1u << 22;

constexpr unsigned kRegV0 = 2, kRegA0 = 4, kRegA1 = 5, kRegA2 = 6, kRegA3 = 7, kRegSp = 29;

// Longest name, and longest single transfer, a call may ask for.
constexpr uint64_t kMaxName = 256;
constexpr uint64_t kMaxTransfer = 1u << 20;

// Puts the code in the instruction's code field starting at bit 6: code 1 gives kSdbbp | 0x40.
uint32_t hostcall_insn(uint32_t code)
{
    return kSdbbp | (code << 6);
}

// Stores the word lowest byte first; off + 3 must lie inside rom.
void put_word(std::vector<uint8_t> &rom, uint32_t off, uint32_t insn)
{
    for (unsigned i = 0; i < 4; i++)
        rom[off + i] = static_cast<uint8_t>(insn >> (8 * i));
}

// Physical address of a kernel-segment pointer the kernel leaves for the
// firmware (KSEG0 or KSEG1).
uint32_t kseg_to_phys(uint32_t va)
{
    // Clearing the top three bits maps both segments onto the same physical address: 0x80001000
    // and 0xa0001000 both give 0x00001000.
    return va & 0x1fffffff;
}

// Sign-extends to 64 bits, so a status of -7 reads back as 0xfffffffffffffff9 in the block.
uint64_t sext(int32_t v)
{
    return static_cast<uint64_t>(static_cast<int64_t>(v));
}

} // namespace

bool qbf_pointer(uint64_t field, uint32_t *addr)
{
    uint32_t lo = static_cast<uint32_t>(field);
    uint32_t hi = static_cast<uint32_t>(field >> 32);
    // Accepts a high word of all zeros only when bit 31 is clear, and all ones only when it is
    // set. So 0xffffffff80001000 gives 0x80001000, while 0x0000000080001000 is rejected.
    if (hi != ((lo & 0x80000000) ? 0xffffffffu : 0u))
        return false;
    *addr = lo;
    return true;
}

QbfFirmware::QbfFirmware(BoardServices &board, const BoardConfig &cfg, QbfDevices devices)
    : board_(board), cfg_(cfg), dev_(devices)
{
    // A build failure is only remembered here. boot reports it as a fatal stop, and setup_error
    // exposes it before that.
    setup_error_ = env_.build(cfg);

    // The ROM is 0x510 bytes: room for the four vector stubs and the three-word call entry at
    // 0x500, with everything else zero.
    rom_.assign(kEntryOffset + 0x10, 0);
    const struct {
        uint32_t offset;
        uint32_t code;
    } stubs[] = {
        {0x000, kHostReset},
        {0x200, kHostTlbRefill},
        {0x380, kHostGeneral},
        {0x400, kHostInterrupt},
    };
    // Each vector stub raises its host call and then branches to itself, with a nop in the delay
    // slot, so execution never falls through into the next stub.
    for (const auto &s : stubs) {
        put_word(rom_, s.offset, hostcall_insn(s.code));
        put_word(rom_, s.offset + 4, kBranchSelf);
        put_word(rom_, s.offset + 8, kNop);
    }
    // The call entry returns to its caller through jr ra once the host call has filled in v0 and
    // the block; the nop fills the delay slot.
    put_word(rom_, kEntryOffset, hostcall_insn(kHostCall));
    put_word(rom_, kEntryOffset + 4, kJrRa);
    put_word(rom_, kEntryOffset + 8, kNop);
}

void QbfFirmware::fatal(const std::string &message)
{
    // The stop carries the message to whoever reports it: logging it here
    // as well would print it twice.
    board_.request_stop(StopReason::Fatal, 3, message);
}

// What the firmware leaves set up for the kernel on every boot.
void QbfFirmware::prepare_devices()
{
    // The console UART gets the firmware's divisor and line control on every boot. Lookahead
    // characters are dropped so that a character peeked before a reboot does not reach the new
    // run.
    if (dev_.uart[0])
        dev_.uart[0]->firmware_setup(board::kFirmwareUartDivisor, board::kFirmwareUartLcr);
    for (auto &l : lookahead_)
        l.reset();
}

void QbfFirmware::boot(GuestThread &tp0, BootKind kind)
{
    prepare_devices();
    // This is checked only after prepare_devices, so the UART is set up even when boot stops here.
    if (!setup_error_.empty()) {
        fatal("qbf: environment: " + setup_error_);
        return;
    }
    // A failed warm boot is logged with its reason and falls back to loading the kernel afresh.
    if (kind == BootKind::Warm) {
        std::string why;
        if (warm_boot(tp0, &why))
            return;
        board_.log("qbf: " + why + "; cold boot");
    }
    cold_boot(tp0);
}

void QbfFirmware::cold_boot(GuestThread &tp0)
{
    ElfImage elf;
    // An empty kernel path takes the same fatal path as a load error, with its own message.
    std::string err = cfg_.kernel_path.empty() ? "no kernel image given" : elf.load(cfg_.kernel_path, false);
    if (!err.empty()) {
        fatal("qbf: cannot load " + cfg_.kernel_path + ": " + err);
        return;
    }
    // One shared 64 KiB zero buffer is written repeatedly to clear the part of each segment beyond
    // its file data.
    static const std::vector<uint8_t> zeros(64 * 1024, 0);
    for (const ElfSegment &seg : elf.segments()) {
        uint32_t pa = seg.paddr;
        // Images linked for the kernel segments give virtual load addresses.
        if (pa >= 0x80000000 && pa < 0xc0000000)
            pa = kseg_to_phys(pa);
        if (!seg.data.empty() && !board_.write_phys(pa, seg.data.data(), seg.data.size())) {
            fatal("qbf: segment at " + std::to_string(pa) + " does not fit in memory");
            return;
        }
        // Zero-fills the part of memsz beyond the file bytes in chunks. With 0x1000 file bytes and
        // a memsz of 0x30000, the writes are 0x10000, 0x10000 and 0xf000 bytes.
        for (uint32_t off = seg.data.size(); off < seg.memsz;) {
            uint32_t n = std::min<uint32_t>(seg.memsz - off, zeros.size());
            if (!board_.write_phys(pa + off, zeros.data(), n)) {
                fatal("qbf: segment at " + std::to_string(pa) + " does not fit in memory");
                return;
            }
            off += n;
        }
    }

    // Kernel entry arguments: a0 is the firmware handle, a1 is zero, a2 is the call entry's
    // virtual address and a3 is the configured seal.
    tp0.set_gpr(kRegA0, board::kFirmwareHandle);
    tp0.set_gpr(kRegA1, 0);
    tp0.set_gpr(kRegA2, kEntry);
    tp0.set_gpr(kRegA3, cfg_.seal);
    // The kernel sets its own stack; this one only keeps a stray early
    // store inside RAM.
    tp0.set_gpr(kRegSp, 0x80000ff0);
    // Status gets only CU0 and BEV, so exceptions go to the ROM's bootstrap vectors, which
    // report_exception turns into fatal stops.
    tp0.set_cp0(12, 0, kStatusCu0 | kStatusBev);
    // Only the low three bits of Config change; the rest keeps the value the thread already had.
    tp0.set_cp0(16, 0, (tp0.cp0(16, 0) & ~7u) | 3);  // KSEG0 cacheable
    tp0.set_pc(elf.entry());
}

// The kernel left a marker, its re-entry address and the chain that hashed
// its memory; the chain run again must give the digest it stored.
bool QbfFirmware::warm_boot(GuestThread &tp0, std::string *why)
{
    Aon &aon = *dev_.aon;
    // Scratch layout read here: 0x200 marker, 0x204 re-entry PC, 0x208 DMA chain address, 0x20c
    // key slot, 0x210 pointer to the computed digest, 0x214 to 0x220 the four expected digest
    // words, and 0x224 the byte count covered.
    if (aon.scratch(0x200) != board::kWarmBootMarker) {
        *why = "no warm-boot marker";
        return false;
    }
    uint32_t chain = aon.scratch(0x208);
    // A zero chain address skips the digest check and resumes the kernel directly.
    if (chain != 0) {
        if (aon.scratch(0x20c) != board::kHashKeySlot) {
            *why = "memory digest made with key slot " + std::to_string(aon.scratch(0x20c));
            return false;
        }
        uint64_t bytes = 0;
        std::string err;
        // Running the chain again recomputes the digest into memory. The byte count it reports
        // must equal the stored count before the digest words are compared.
        if (!dev_.dma->run_chain(chain, &bytes, &err)) {
            *why = "memory digest chain: " + err;
            return false;
        }
        if (bytes != aon.scratch(0x224)) {
            *why = "memory digest covers " + std::to_string(bytes) + " bytes, not " +
                   std::to_string(aon.scratch(0x224));
            return false;
        }
        uint32_t digest[4];
        if (!board_.read_phys(kseg_to_phys(aon.scratch(0x210)), digest, sizeof(digest))) {
            *why = "memory digest pointer outside memory";
            return false;
        }
        // All four 32-bit words must match; the first difference fails the warm boot.
        for (unsigned i = 0; i < 4; i++) {
            if (digest[i] != aon.scratch(0x214 + 4 * i)) {
                *why = "memory digest mismatch";
                return false;
            }
        }
    }
    // Unlike cold boot, only Status and the PC are set here; Config and the argument registers are
    // left as they are.
    tp0.set_cp0(12, 0, kStatusCu0 | kStatusBev);
    tp0.set_pc(aon.scratch(0x204));
    return true;
}

void QbfFirmware::report_exception(GuestThread &t, const char *vector)
{
    // snprintf cuts anything past 255 characters.
    char msg[256];
    snprintf(msg, sizeof(msg),
             "qbf: %s exception before the kernel's vectors: cause %08x epc %08x badvaddr %08x status %08x",
             vector, t.cp0(13, 0), t.cp0(14, 0), t.cp0(8, 0), t.cp0(12, 0));
    // The message also goes to the console UART with a CRLF, and fatal then stops the board with
    // the same text.
    if (dev_.uart[0]) {
        std::string line = std::string(msg) + "\r\n";
        dev_.uart[0]->host_write(reinterpret_cast<const uint8_t *>(line.data()), line.size());
    }
    fatal(msg);
}

void QbfFirmware::hostcall(GuestThread &t, uint32_t code)
{
    switch (code) {
    case kHostCall: {
        QbfCallBlock b;
        // a1 holds the block's virtual address. If the block cannot be read, only v0 carries the
        // error and the block is left untouched.
        uint32_t addr = t.gpr(kRegA1);
        if (!t.read_virt(addr, b.w.data(), QbfCallBlock::kSize)) {
            t.set_gpr(kRegV0, static_cast<uint32_t>(kQbfErrBadAddress));
            return;
        }
        // Commands run only for the handle the firmware put in a0 at cold boot; any other handle
        // gets kQbfErrBadHandle without dispatch.
        int32_t st = t.gpr(kRegA0) == board::kFirmwareHandle ? dispatch(t, b) : kQbfErrBadHandle;
        b.status() = sext(st);
        // The whole block is written back, so any parameter words a handler filled in reach the
        // kernel along with the status.
        t.write_virt(addr, b.w.data(), QbfCallBlock::kSize);
        t.set_gpr(kRegV0, static_cast<uint32_t>(st));
        return;
    }
    case kHostReset:
        report_exception(t, "reset-vector");
        return;
    case kHostTlbRefill:
        report_exception(t, "TLB refill");
        return;
    case kHostGeneral:
        report_exception(t, "general");
        return;
    case kHostInterrupt:
        report_exception(t, "interrupt");
        return;
    default:
        fatal("qbf: unknown host call " + std::to_string(code));
        return;
    }
}

int32_t QbfFirmware::dispatch(GuestThread &t, QbfCallBlock &b)
{
    switch (b.command()) {
    case 0:
        return cmd_getfwinfo(b);
    case 1:
        return cmd_exit(b);
    case 3:
        // The kernel starts its second thread through the core's own
        // registers; the firmware does not run CPUs for it.
        return kQbfErrUnsupported;
    case 4:
        // Time is given in firmware ticks: board time divided by the integer number of CPU cycles
        // per tick.
        b.param(40) = board_.now() / (kCpuHz / board::kFirmwareTickHz);
        return kQbfOk;
    case 5:
        return cmd_enummem(b);
    case 6:
        return kQbfOk;  // the firmware keeps nothing in the caches
    case 9:
        // Any nonzero flags are refused; otherwise the call returns the port-0 console handle.
        if (b.flags() != 0)
            return kQbfErrInvalid;
        b.handle() = board::kConsoleHandle;
        return kQbfOk;
    case 11:
        return cmd_open(t, b, false);
    case 12:
        return cmd_inpstat(b);
    case 13:
        return cmd_readblk(t, b);
    case 14:
        return cmd_writeblk(t, b);
    case 15:
        // Both commands only validate the handle: 15 then reports unsupported, and 16 succeeds
        // with nothing done.
        return port_of(b.handle()) < 0 ? kQbfErrBadHandle : kQbfErrUnsupported;
    case 16:
        return port_of(b.handle()) < 0 ? kQbfErrBadHandle : kQbfOk;
    case 17:
        return cmd_open(t, b, true);
    case 22:
        return cmd_getenv(t, b);
    case 23:
        return cmd_setenv(t, b);
    default:
        return kQbfErrInvalid;
    }
}

// Reads len raw bytes, so embedded NULs are kept. A zero length succeeds without touching guest
// memory, but the pointer must still be well formed.
bool QbfFirmware::guest_string(GuestThread &t, uint64_t addr_field, uint64_t len, std::string *out)
{
    uint32_t addr;
    if (!qbf_pointer(addr_field, &addr))
        return false;
    out->assign(len, '\0');
    return len == 0 || t.read_virt(addr, out->data(), len);
}

int QbfFirmware::port_of(uint64_t handle) const
{
    // Handles map to ports 0 to 2 by their offset from kConsoleHandle. A port without a UART also
    // counts as a bad handle.
    if (handle < board::kConsoleHandle || handle >= board::kConsoleHandle + 3)
        return -1;
    int port = static_cast<int>(handle - board::kConsoleHandle);
    return dev_.uart[port] ? port : -1;
}

int32_t QbfFirmware::cmd_getenv(GuestThread &t, QbfCallBlock &b)
{
    // Parameters: 48 is the name pointer, 56 the name length, 64 the buffer pointer and 72 the
    // buffer size.
    uint64_t name_len = b.param(56), size = b.param(72);
    if (name_len == 0 || name_len > kMaxName || size > kMaxTransfer)
        return kQbfErrInvalid;
    std::string name, value;
    if (!guest_string(t, b.param(48), name_len, &name))
        return kQbfErrBadAddress;
    if (!env_.get(name, &value))
        return kQbfErrNotFound;
    uint32_t buf;
    if (!qbf_pointer(b.param(64), &buf))
        return kQbfErrBadAddress;
    // A zero-size buffer gets kQbfErrTruncated only after the name is found, so a missing variable
    // still reports not found.
    if (size == 0)
        return kQbfErrTruncated;
    // The value always arrives terminated; one too long is cut to fit and
    // reported as such.
    bool fits = value.size() + 1 <= size;
    // For example, value "hello" with size 4 needs 6 bytes and does not fit, so "hel" plus the NUL
    // is written and the call returns truncated.
    std::string out = fits ? value : value.substr(0, size - 1);
    out.push_back('\0');
    if (!t.write_virt(buf, out.data(), out.size()))
        return kQbfErrBadAddress;
    return fits ? kQbfOk : kQbfErrTruncated;
}

int32_t QbfFirmware::cmd_setenv(GuestThread &t, QbfCallBlock &b)
{
    uint64_t name_len = b.param(56), value_len = b.param(72);
    if (name_len == 0 || name_len > kMaxName || value_len > kMaxTransfer)
        return kQbfErrInvalid;
    std::string name, value;
    if (!guest_string(t, b.param(48), name_len, &name) || !guest_string(t, b.param(64), value_len, &value))
        return kQbfErrBadAddress;
    // Names holding '=' or an embedded NUL are refused after being read. The value may contain any
    // bytes, NULs included, and is stored as given.
    if (name.find('=') != std::string::npos || name.find('\0') != std::string::npos)
        return kQbfErrInvalid;
    env_.set(name, value);
    return kQbfOk;
}

int32_t QbfFirmware::cmd_exit(QbfCallBlock &b)
{
    // Bit 0 of the flags asks for a warm restart through a reset stop. Otherwise the low 32 bits
    // of parameter 40, taken as signed, become the exit status.
    if (b.flags() & 1) {
        board_.request_stop(StopReason::Reset, 0, "firmware exit: warm restart");
        return kQbfOk;
    }
    int status = static_cast<int32_t>(b.param(40));
    board_.request_stop(StopReason::GuestExit, status, "firmware exit with status " + std::to_string(status));
    return kQbfOk;
}

int32_t QbfFirmware::cmd_getfwinfo(QbfCallBlock &b)
{
    b.param(40) = board::kFirmwareVersion;
    // Parameter 48 reports total RAM in bytes, both DRAM banks together.
    b.param(48) = cfg_.dram0_size + cfg_.dram1_size;
    b.param(56) = 0;
    b.param(64) = board::kBoardId;
    // The firmware keeps no boot area in RAM.
    b.param(72) = b.param(80) = b.param(88) = 0;
    b.param(96) = b.param(104) = b.param(112) = 0;
    return kQbfOk;
}

// The RAM windows as the kernel's memory map sees them: DRAM0 in up to three
// windows, then DRAM1 at 0x60000000.
int32_t QbfFirmware::cmd_enummem(QbfCallBlock &b)
{
    struct Region {
        uint64_t start, length;
    };
    std::vector<Region> regions;
    uint64_t d0 = cfg_.dram0_size;
    // A dram0_size of 512 MiB gives 256 MiB at 0 and 256 MiB at 0x20000000, and the third window
    // is never reached.
    const Region windows[] = {{0x00000000, 256ull << 20}, {0x20000000, 768ull << 20}, {0x40000000, 256ull << 20}};
    for (const Region &w : windows) {
        if (d0 == 0)
            break;
        uint64_t n = std::min(d0, w.length);
        regions.push_back({w.start, n});
        d0 -= n;
    }
    if (cfg_.dram1_size)
        regions.push_back({0x60000000, cfg_.dram1_size});
    // Parameter 40 is a zero-based region index; an index past the last region returns
    // kQbfErrNotFound.
    uint64_t i = b.param(40);
    if (i >= regions.size())
        return kQbfErrNotFound;
    b.param(48) = 1;  // free RAM
    b.param(56) = regions[i].start;
    b.param(64) = regions[i].length;
    return kQbfOk;
}

int32_t QbfFirmware::cmd_open(GuestThread &t, QbfCallBlock &b, bool info_only)
{
    uint64_t len = b.param(56);
    std::string name;
    if (len == 0 || len > kMaxName)
        return kQbfErrInvalid;
    if (!guest_string(t, b.param(48), len, &name))
        return kQbfErrBadAddress;
    int port = -1;
    // Two names reach port 0. A name for a port with no UART is reported as not found, just like
    // an unknown name.
    if (name == "console" || name == "tty0")
        port = 0;
    else if (name == "tty1")
        port = 1;
    else if (name == "tty2")
        port = 2;
    if (port < 0 || !dev_.uart[port])
        return kQbfErrNotFound;
    // Command 17 only reports the device type in parameter 72, while command 11 returns a handle
    // offset from kConsoleHandle by the port number.
    if (info_only)
        b.param(72) = board::kDeviceTypeSerial;
    else
        b.handle() = board::kConsoleHandle + port;
    return kQbfOk;
}

// Takes at most one character from the serial backend and holds it in lookahead_ until cmd_readblk
// consumes it, so repeated inpstat calls see the same character.
bool QbfFirmware::peek_input(unsigned port)
{
    if (lookahead_[port])
        return true;
    SerialRx rx;
    if (!dev_.uart[port]->backend().read(&rx))
        return false;
    lookahead_[port] = rx.ch;
    return true;
}

int32_t QbfFirmware::cmd_inpstat(QbfCallBlock &b)
{
    int port = port_of(b.handle());
    if (port < 0)
        return kQbfErrBadHandle;
    b.param(40) = peek_input(port) ? 1 : 0;
    return kQbfOk;
}

int32_t QbfFirmware::cmd_readblk(GuestThread &t, QbfCallBlock &b)
{
    int port = port_of(b.handle());
    if (port < 0)
        return kQbfErrBadHandle;
    uint32_t buf;
    uint64_t len = b.param(56);
    if (!qbf_pointer(b.param(48), &buf))
        return kQbfErrBadAddress;
    if (len > kMaxTransfer)
        return kQbfErrInvalid;
    std::string got;
    // Drains whatever input is available, up to len, and never waits: with no input the call
    // succeeds with a count of zero.
    while (got.size() < len && peek_input(port)) {
        got.push_back(static_cast<char>(*lookahead_[port]));
        lookahead_[port].reset();
    }
    if (!got.empty() && !t.write_virt(buf, got.data(), got.size()))
        return kQbfErrBadAddress;
    // Parameter 64 returns the number of bytes delivered.
    b.param(64) = got.size();
    return kQbfOk;
}

int32_t QbfFirmware::cmd_writeblk(GuestThread &t, QbfCallBlock &b)
{
    int port = port_of(b.handle());
    if (port < 0)
        return kQbfErrBadHandle;
    uint64_t len = b.param(56);
    if (len > kMaxTransfer)
        return kQbfErrInvalid;
    std::string data;
    if (!guest_string(t, b.param(48), len, &data))
        return kQbfErrBadAddress;
    // The whole buffer goes to the UART at once, and the full length is reported as written.
    dev_.uart[port]->host_write(reinterpret_cast<const uint8_t *>(data.data()), data.size());
    b.param(64) = len;
    return kQbfOk;
}

} // namespace sim
