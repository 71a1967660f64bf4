// The wake-up timer started as the chip set-up does, then Count measured
// against it over 20 ms as the time set-up does, and the free-running timer.
#include "guest.h"

using namespace guest;

namespace {

struct wktmr_time {
    u32 sec, ticks;
};

void wktmr_read(wktmr_time *t)
{
    u32 pre;
    do {
        t->sec = rd(kWktmr + 0x04);
        pre = rd(kWktmr + 0x10);
    } while (pre >= 27000000);
    t->ticks = 27000000 - pre;
}

u32 wktmr_elapsed(const wktmr_time *start)
{
    wktmr_time now;
    wktmr_read(&now);
    return (now.sec - start->sec) * 27000000 + now.ticks - start->ticks;
}

} // namespace

int guest_main()
{
    uart_init(0);
    wr(kWktmr + 0x00, rd(kWktmr + 0x00) | 1);
    if (!(rd(kWktmr + 0x00) & 1))
        return 1;
    wr(kWktmr + 0x0c, (rd(kWktmr + 0x0c) & ~0x1ffffffu) | 27000000);
    wr(kWktmr + 0x04, 0);
    wktmr_time t;
    wktmr_read(&t);
    while (wktmr_elapsed(&t) == 0)
        ;

    wktmr_read(&t);
    cp0_set_count(0);
    while (wktmr_elapsed(&t) < 540000)
        ;
    u32 c = cp0_count();
    u32 hz = c * 50;
    uart_puts(0, "Detected MIPS clock frequency: ");
    uart_put_dec(0, c * 100 / 1000000);
    uart_puts(0, " MHz (");
    uart_put_dec(0, (c * 50 / 1000) / 1000);
    uart_putc(0, '.');
    uart_put_dec(0, (c * 50 / 1000) % 1000, 3);
    uart_puts(0, " MHz counter)\r\n");
    // Within 0.1 % of half the 486 MHz clock.
    if (hz < 242757000 || hz > 243243000)
        return 2;

    // The free-running counter advances at the wake-up timer's rate.
    wr(0x1040668c, 0);
    wr(0x1040668c, 0xbfffffff);
    u32 f0 = rd(0x1040669c);
    wktmr_read(&t);
    while (rd(0x1040669c) - f0 < 270000)
        ;
    u32 e = wktmr_elapsed(&t);
    if (e < 269000 || e > 271000)
        return 3;
    return 0;
}
