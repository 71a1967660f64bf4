// The 8250 driver's start-up tests on ttyS1, then output driven by the
// transmit interrupt through the level-1 controller, then loop-back.
#include "guest.h"

using namespace guest;

namespace {

constexpr u32 kU = kUart[1];
constexpr u32 kSourceBit = 1u << 30;  // source 63: word 1, bit 30

void clear_fifos()
{
    wr_only(kU + FCR, 0x01);
    wr_only(kU + FCR, 0x07);
    wr_only(kU + FCR, 0x00);
}

} // namespace

int guest_main()
{
    uart_init(1);
    clear_fifos();
    rd(kU + LSR), rd(kU + RBR), rd(kU + IIR), rd(kU + MSR);
    if (rd(kU + LSR) == 0xff)
        return 1;

    // THRE re-assertion: each enable of THRI with the transmitter empty
    // raises the interrupt again.
    while (!(rd(kU + LSR) & 0x20))
        ;
    wr(kU + IER, 0x02);
    u32 i1 = rd(kU + IIR);
    wr(kU + IER, 0);
    wr(kU + IER, 0x02);
    u32 i2 = rd(kU + IIR);
    wr(kU + IER, 0);
    if (i1 & 1)
        return 2;
    if (i2 & 1)
        return 3;

    // The transmitter-enable test: TEMT with an interrupt pending.
    wr(kU + LCR, 0x03);
    wr(kU + MCR, 0x0b);
    wr(kU + IER, 0x02);
    u32 lsr = rd(kU + LSR), iir = rd(kU + IIR);
    wr(kU + IER, 0);
    if (!(lsr & 0x40) || (iir & 1))
        return 4;

    // The interrupt reaches the CPU only once the source is unmasked.
    cp0_set_status(kStatusIm2);
    wr(kU + IER, 0x02);
    if (!(rd(kTp0 + L1_STATUS + 4) & kSourceBit))
        return 5;
    if (cp0_cause() & kCauseIp2)
        return 6;
    wr(kTp0 + L1_MASK_CLEAR + 4, kSourceBit);
    if (!(cp0_cause() & kCauseIp2))
        return 7;

    // Interrupt-driven output: sleep until THRE, fill the FIFO, again.
    wr_only(kU + FCR, 0x07);
    static const char text[] = "uart: sent on the transmit interrupt, sixteen bytes at a time\r\n";
    const char *p = text;
    unsigned wakes = 0;
    while (*p) {
        cpu_wait();
        wakes++;
        if ((rd(kU + IIR) & 0x0f) != 0x02)
            return 8;
        for (unsigned n = 0; n < 16 && *p; n++)
            wr_only(kU + THR, (u8)*p++);
    }
    cpu_wait();
    if ((rd(kU + IIR) & 0x0f) != 0x02)
        return 9;
    wr(kU + IER, 0);
    if (cp0_cause() & kCauseIp2)
        return 10;
    if (wakes < (sizeof(text) - 1) / 17)
        return 11;
    wr(kTp0 + L1_MASK_SET + 4, kSourceBit);

    // Loop-back: what is sent comes back and nothing reaches the line.
    uart_drain(1);
    wr(kU + MCR, 0x13);
    wr_only(kU + THR, 'Z');
    while (!(rd(kU + LSR) & 0x01))
        ;
    if (rd(kU + RBR) != 'Z')
        return 12;
    wr(kU + MCR, 0x03);
    return 0;
}
