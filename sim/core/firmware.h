#pragma once
// The contract between the CPU and the boot firmware model.
//
// The firmware is a ROM at physical kRomBase.  Virtual 0x9fc00000 reaches it
// both before the kernel switches on the extended segments (KSEG0, cached)
// and after (the uncached register window), so the call entry lives there.  Its code is ordinary MIPS,
// except for the host call: SDBBP (SPECIAL2, function 0x3f) executed from the
// ROM window hands code bits 6..25 to Firmware::hostcall and continues at the
// next instruction.  SDBBP anywhere else is a Reserved Instruction, as on a
// core without EJTAG.  The BEV exception vectors (ROM + 0x200 refill, + 0x380
// general) are fetched from the ROM's physical address, so an exception taken before the kernel has
// vectors of its own ends in the firmware's report rather than in zeroed RAM.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

constexpr uint32_t kRomBase = 0x1fc00000;
constexpr uint32_t kRomSize = 0x10000;
constexpr uint32_t kHostcallOpcode = 0x7000003f;  // SDBBP; code in bits 6..25

// What a model outside the CPU may do to one hardware thread.
class GuestThread {
public:
    virtual ~GuestThread() = default;
    virtual unsigned id() const = 0;  // 0 = TP0, 1 = TP1
    virtual uint32_t gpr(unsigned n) const = 0;
    virtual void set_gpr(unsigned n, uint32_t v) = 0;
    virtual uint32_t pc() const = 0;
    virtual void set_pc(uint32_t pc) = 0;
    virtual uint32_t cp0(unsigned reg, unsigned sel) const = 0;
    virtual void set_cp0(unsigned reg, unsigned sel, uint32_t v) = 0;
    // Through the thread's current address translation; raises no exception.
    // False when a byte is unmapped or not memory.
    virtual bool read_virt(uint32_t va, void *buf, size_t len) = 0;
    virtual bool write_virt(uint32_t va, const void *buf, size_t len) = 0;
};

enum class BootKind { Cold, Warm };

class Firmware {
public:
    virtual ~Firmware() = default;
    // ROM contents, at most kRomSize bytes, placed at kRomBase.
    virtual const std::vector<uint8_t> &rom() const = 0;
    // Called at power-on and after every reset with TP0 in its reset state
    // (TP1 stays in reset until the kernel releases it): loads the image and
    // sets TP0's registers and PC to enter it, or takes the warm-boot path.
    virtual void boot(GuestThread &tp0, BootKind kind) = 0;
    virtual void hostcall(GuestThread &t, uint32_t code) = 0;
    // What keeps the firmware from booting any image (its environment
    // cannot be read, for one); empty when it can boot.
    virtual std::string setup_error() const { return {}; }
};

} // namespace sim
