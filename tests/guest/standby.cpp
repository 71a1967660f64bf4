// Passive standby as the board's standby code enters it, woken by the
// wake-up timer's alarm through the always-on controller and source 51.
#include "guest.h"

using namespace guest;

namespace {
constexpr u32 kSource51 = 1u << 18;  // word 1, bit 18
}

int guest_main()
{
    uart_init(0);
    wr(kWktmr + 0x00, rd(kWktmr + 0x00) | 1);

    // Only source 51 stays unmasked on TP0.
    u32 saved[3];
    for (unsigned w = 0; w < 3; w++)
        saved[w] = rd(kTp0 + L1_MASK_STATUS + 4 * w);
    for (unsigned w = 0; w < 3; w++)
        wr(kTp0 + L1_MASK_SET + 4 * w, 0xffffffff);
    wr(kTp0 + L1_MASK_CLEAR + 4, kSource51);

    // Arm the timer's wake-up: clear, then unmask in both controllers.
    wr(kAon + 0x448, 8);
    wr(kAon + 0x460, 8);
    wr(kAon + 0x454, 8);
    wr(kAon + 0x46c, 8);
    wr(kWktmr + 0x00, 1);
    u32 alarm = rd(kWktmr + 0x04) + 2;
    wr(kWktmr + 0x08, alarm);

    // Handshake, then the passive-standby command and WAIT.
    wr(kAon + 0x08c, rd(kAon + 0x08c) & ~1u);
    wr(kAon + 0x088, rd(kAon + 0x088) | 1u);
    wr(kAon + 0x010, 0xffff);
    wr(kAon + 0x004, 0);
    wr(kAon + 0x004, 0x0b);
    u32 status = cp0_status();
    cp0_set_status(kStatusIm2);
    cpu_wait();

    wr(kAon + 0x200, rd(kWktmr + 0x04));
    wr(kAon + 0x204, rd(kWktmr + 0x10));
    while (!(rd(0x103b6010) & 1))
        ;
    wr(kAon + 0x08c, 1);
    wr(kAon + 0x004, 0);
    cp0_set_status(status);

    wr(kWktmr + 0x00, 1);
    bool woken = (rd(kAon + 0x440) & 8) && !(rd(kAon + 0x44c) & 8);
    if (!woken)
        return 1;
    if (rd(kAon + 0x200) != alarm)
        return 2;
    wr(kAon + 0x450, 8);
    wr(kAon + 0x468, 8);
    if (cp0_cause() & kCauseIp2)
        return 3;
    for (unsigned w = 0; w < 3; w++) {
        wr(kTp0 + L1_MASK_SET + 4 * w, 0xffffffff);
        wr(kTp0 + L1_MASK_CLEAR + 4 * w, ~saved[w]);
    }
    uart_puts(0, "standby: woke at second ");
    uart_put_dec(0, rd(kAon + 0x200));
    uart_puts(0, "\r\n");
    return 0;
}
