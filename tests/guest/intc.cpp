// The level-1 controller's mask and pending rules, with ttyS2's transmit
// interrupt (source 64) as the level source.
#include "guest.h"

using namespace guest;

namespace {
constexpr u32 kU = kUart[2];
constexpr u32 kBit = 1u << 31;  // source 64: word 1, bit 31
}

int guest_main()
{
    for (unsigned w = 0; w < 3; w++)
        if (rd(kTp0 + L1_MASK_STATUS + 4 * w) != 0xffffffff || rd(kTp1 + L1_MASK_STATUS + 4 * w) != 0xffffffff)
            return 1;
    cp0_set_status(kStatusIm2);
    uart_init(2);
    wr(kU + IER, 0x02);
    if (!(rd(kTp0 + L1_STATUS + 4) & kBit) || !(rd(kTp1 + L1_STATUS + 4) & kBit))
        return 2;
    if (cp0_cause() & kCauseIp2)
        return 3;

    // Unmasking on TP1 does not reach TP0's line.
    wr(kTp1 + L1_MASK_CLEAR + 4, kBit);
    if (rd(kTp1 + L1_MASK_STATUS + 4) & kBit)
        return 4;
    if (cp0_cause() & kCauseIp2)
        return 5;
    wr(kTp1 + L1_MASK_SET + 4, kBit);

    wr(kTp0 + L1_MASK_CLEAR + 4, kBit);
    if (rd(kTp0 + L1_MASK_STATUS + 4) != ~kBit)
        return 6;
    if (!(cp0_cause() & kCauseIp2))
        return 7;
    wr(kTp0 + L1_MASK_SET + 4, kBit);
    if (cp0_cause() & kCauseIp2)
        return 8;

    // Levels: acknowledging at the UART clears the status bit.
    wr(kTp0 + L1_MASK_CLEAR + 4, kBit);
    rd(kU + IIR);
    if (rd(kTp0 + L1_STATUS + 4) & kBit)
        return 9;
    if (cp0_cause() & kCauseIp2)
        return 10;
    wr(kU + IER, 0);
    wr(kTp0 + L1_MASK_SET + 4, kBit);

    // The routing words of the interrupt set-up read back.
    wr(0x10406600, 0x00070000);
    wr(0x10411010, 0xffffffff);
    wr(0x10411008, 0xffffffff);
    if (rd(0x10406600) != 0x00070000 || rd(0x10411010) != 0xffffffff || rd(0x10411008) != 0xffffffff)
        return 11;
    return 0;
}
