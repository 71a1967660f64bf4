/*
 * Implements the guest runtime that guest.h declares: bare_main stores the firmware's three entry
 * words and runs guest_main, and bare_exit ends the program through fw_exit. Each firmware service
 * fills a zeroed block of 15 u64 words and hands it to fw_call, which calls the stored entry with
 * the stored handle and reads a signed status back from word 1. The UART routines poll LSR through
 * rd and wr, and memset and memcpy stand in for the library a bare program lacks.
 */
#include "guest.h"

namespace guest {

u32 fw_handle, fw_entry, fw_seal;

namespace {

// Pointers travel sign-extended, constants zero-extended.
u64 ptr(const void *p)
{
    // A 32-bit pointer such as 0x80001000 becomes 0xffffffff80001000.
    return (u64)(s64)(s32)(u32)(uintptr_t)p;
}

} // namespace

s64 fw_call(u64 *block)
{
    typedef long (*entry_fn)(unsigned long, u64 *);
    ((entry_fn)(uintptr_t)fw_entry)(fw_handle, block);
    return (s64)block[1];
}

unsigned str_len(const char *s)
{
    unsigned n = 0;
    while (s[n])
        n++;
    return n;
}

s64 fw_getenv(const char *name, char *buf, u32 size)
{
    u64 b[15] = {};
    // Emptied first, so a caller sees an empty string when the lookup fails.
    buf[0] = '\0';
    b[0] = 22;
    b[4] = 40;
    b[6] = ptr(name);
    b[7] = str_len(name);
    b[8] = ptr(buf);
    b[9] = size;
    return fw_call(b);
}

s64 fw_console_write(const char *text, u32 len)
{
    u64 b[15] = {};
    b[0] = 9;
    if (fw_call(b) < 0)
        return -1;
    u64 handle = b[2];
    for (unsigned i = 0; i < 15; i++)
        b[i] = 0;
    b[0] = 14;
    b[2] = handle;
    b[4] = 40;
    b[6] = ptr(text);
    b[7] = len;
    s64 st = fw_call(b);
    return st < 0 ? st : (s64)b[8];
}

void fw_exit(int status)
{
    // Drains ttyS0 first so that bytes still in its FIFO are not lost when the firmware takes
    // over.
    uart_drain(0);
    u64 b[15] = {};
    b[0] = 1;
    b[4] = 8;
    b[5] = (u64)(s64)status;
    fw_call(b);
    for (;;)
        cpu_wait();
}

void uart_init(unsigned port)
{
    u32 u = kUart[port];
    wr(u + LCR, 3);
    wr(u + IER, 0);
    wr(u + FCR, 0);
    wr(u + MCR, 3);
    wr(u + LCR, rd(u + LCR) | 0x80);
    // Rounded to nearest: 5062500 / 115200 is about 43.9, and adding half the divisor before
    // dividing gives 44.
    u32 div = (5062500 + 57600) / 115200;
    wr(u + 0x00, div & 0xff);
    wr(u + 0x04, div >> 8);
    wr(u + LCR, rd(u + LCR) & ~0x80u);
}

void uart_putc(unsigned port, char c)
{
    while (!(rd(kUart[port] + LSR) & 0x20))
        ;
    wr_only(kUart[port] + THR, (u8)c);
}

void uart_puts(unsigned port, const char *s)
{
    while (*s)
        uart_putc(port, *s++);
}

void uart_put_dec(unsigned port, u32 v, unsigned min_digits)
{
    char d[12];
    unsigned n = 0;
    do {
        d[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    while (n < min_digits)
        d[n++] = '0';
    while (n)
        uart_putc(port, d[--n]);
}

void uart_drain(unsigned port)
{
    while ((rd(kUart[port] + LSR) & 0x60) != 0x60)
        ;
}

} // namespace guest

// The compiler turns block initialisations into these calls, and a bare
// program links no library; volatile keeps the loops from becoming the calls.
extern "C" void *memset(void *dst, int c, size_t n)
{
    volatile u8 *d = static_cast<volatile u8 *>(dst);
    while (n--)
        *d++ = (u8)c;
    return dst;
}

extern "C" void *memcpy(void *dst, const void *src, size_t n)
{
    volatile u8 *d = static_cast<volatile u8 *>(dst);
    const u8 *s = static_cast<const u8 *>(src);
    while (n--)
        *d++ = *s++;
    return dst;
}

// The firmware enters with its handle, an ignored word, its call entry and
// the seal in a0..a3; the bare start-up passes them through untouched.
extern "C" int bare_main(u32 handle, u32, u32 entry, u32 seal)
{
    guest::fw_handle = handle;
    guest::fw_entry = entry;
    guest::fw_seal = seal;
    return guest_main();
}

extern "C" __noreturn void bare_exit(int code)
{
    guest::fw_exit(code);
}
