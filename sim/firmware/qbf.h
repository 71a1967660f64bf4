#pragma once
// QBF, the board's boot firmware: it loads the kernel image, enters it on
// TP0, serves the call block of its call entry, and on a wake from deep
// standby checks the memory digest before jumping back into the kernel.
//
// The ROM holds only stubs: the call entry and the bootstrap exception
// vectors each execute one host call, so the firmware keeps nothing in RAM.
//
// Command 23 is shared by setenv and enumenv; this firmware treats it as
// setenv.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/device.h"
#include "core/firmware.h"
#include "firmware/environment.h"

namespace sim {

class Uart16550;
class Aon;
class MemDma;

// The devices the firmware drives itself.
struct QbfDevices {
    std::array<Uart16550 *, 3> uart{};
    Aon *aon = nullptr;
    MemDma *dma = nullptr;
};

// Firmware status codes: 0 or positive is success.
enum QbfStatus : int32_t {
    kQbfOk = 0,
    kQbfErrInvalid = -1,      // unknown command or malformed parameter
    kQbfErrBadHandle = -2,
    kQbfErrNotFound = -6,     // no such variable, device or memory region
    kQbfErrBadAddress = -7,   // a pointer that is not sign-extended or not mapped
    kQbfErrTruncated = -8,    // the value did not fit the caller's buffer
    kQbfErrUnsupported = -9,
};

// The call block as the firmware sees it: fifteen 64-bit words.
struct QbfCallBlock {
    static constexpr size_t kSize = 120;
    std::array<uint64_t, 15> w{};

    uint64_t &command() { return w[0]; }
    uint64_t &status() { return w[1]; }
    uint64_t &handle() { return w[2]; }
    uint64_t &flags() { return w[3]; }
    uint64_t &param_size() { return w[4]; }
    // Parameter word at block offset `offset` (40, 48, ... 112).
    uint64_t &param(unsigned offset) { return w[offset / 8]; }
};

class QbfFirmware final : public Firmware {
public:
    // Host-call codes of the ROM's stubs.
    enum : uint32_t {
        kHostCall = 1,
        kHostReset = 2,
        kHostTlbRefill = 3,
        kHostGeneral = 4,
        kHostInterrupt = 5,
    };
    static constexpr uint32_t kEntryOffset = 0x500;
    // Virtual address of the call entry: the ROM through 0x9fc00000, which
    // reaches it with the extended segments off (cached) and on (uncached).
    static constexpr uint32_t kEntry = 0x9fc00000 + kEntryOffset;

    QbfFirmware(BoardServices &board, const BoardConfig &cfg, QbfDevices devices);

    // Empty string when the environment could be built.
    std::string setup_error() const override { return setup_error_; }

    const std::vector<uint8_t> &rom() const override { return rom_; }
    void boot(GuestThread &tp0, BootKind kind) override;
    void hostcall(GuestThread &t, uint32_t code) override;

    QbfEnvironment &environment() { return env_; }

private:
    void cold_boot(GuestThread &tp0);
    bool warm_boot(GuestThread &tp0, std::string *why);
    void prepare_devices();
    void fatal(const std::string &message);
    void report_exception(GuestThread &t, const char *vector);

    int32_t dispatch(GuestThread &t, QbfCallBlock &b);
    int32_t cmd_getenv(GuestThread &t, QbfCallBlock &b);
    int32_t cmd_setenv(GuestThread &t, QbfCallBlock &b);
    int32_t cmd_exit(QbfCallBlock &b);
    int32_t cmd_getfwinfo(QbfCallBlock &b);
    int32_t cmd_enummem(QbfCallBlock &b);
    int32_t cmd_open(GuestThread &t, QbfCallBlock &b, bool info_only);
    int32_t cmd_inpstat(QbfCallBlock &b);
    int32_t cmd_readblk(GuestThread &t, QbfCallBlock &b);
    int32_t cmd_writeblk(GuestThread &t, QbfCallBlock &b);

    bool guest_string(GuestThread &t, uint64_t addr, uint64_t len, std::string *out);
    int port_of(uint64_t handle) const;
    bool peek_input(unsigned port);

    BoardServices &board_;
    const BoardConfig &cfg_;
    QbfDevices dev_;
    QbfEnvironment env_;
    std::string setup_error_;
    std::vector<uint8_t> rom_;
    // One character of console input looked at by inpstat and not yet read.
    std::array<std::optional<uint8_t>, 3> lookahead_;
};

// A 64-bit block field that carries a 32-bit pointer: valid only when its
// high word is the sign extension of its low word.
bool qbf_pointer(uint64_t field, uint32_t *addr);

} // namespace sim
