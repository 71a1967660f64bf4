#pragma once
// The simulator's test interrupt source, for the suites that drive the
// board's level-1 controller.  It is there only when the simulator was
// started with its test switch; a case without it is skipped.
#include <karvo/ktest.h>
#include <karvo/types.h>
#include <asm/orvnstb.h>

namespace testirq {

constexpr u32 kBase = 0x4ff000;          // offset in the SoC register window
constexpr u32 kId = 0x00, kAssert = 0x04, kDeassert = 0x08, kRaised = 0x20, kSwRaised = 0x28, kLogCount = 0x30;
constexpr u32 kBank = 0x100, kLog = 0x200;
constexpr u32 kIdValue = 0x54495251;
constexpr u32 kTp[2] = {0x411400, 0x411600};
constexpr u32 kMaskStatus = 0x0c;

inline bool present(struct ktest *t)
{
    if (BDEV_RD(kBase + kId) == kIdValue)
        return true;
    ktest_skip(t, "the simulator's test interrupt source is not mapped");
    return false;
}

inline void raise(unsigned int n) { BDEV_WR(kBase + kAssert, n); }
inline void lower(unsigned int n) { BDEV_WR(kBase + kDeassert, n); }
// How often the controller raised IP2 (thread 0) or IP3 (thread 1).
inline u32 raised(unsigned int thread) { return BDEV_RD(kBase + kRaised + 4 * thread); }
// How often a software interrupt bit of thread 0 or 1 went from clear to set.
inline u32 sw_raised(unsigned int thread) { return BDEV_RD(kBase + kSwRaised + 4 * thread); }
// Whether source n is masked in thread tp's block.
inline bool masked_on(unsigned int tp, unsigned int n)
{
    return BDEV_RD(kTp[tp] + kMaskStatus + 4 * ((n - 1) / 32)) & (1u << ((n - 1) % 32));
}
inline volatile void *bank() { return orvn_reg(kBase + kBank); }
inline void log_clear() { BDEV_WR(kBase + kLogCount, 0); }
inline u32 log_count() { return BDEV_RD(kBase + kLogCount); }
inline u32 log_off(unsigned int i) { return BDEV_RD(kBase + kLog + 8 * i); }
inline u32 log_val(unsigned int i) { return BDEV_RD(kBase + kLog + 8 * i + 4); }

} // namespace testirq
