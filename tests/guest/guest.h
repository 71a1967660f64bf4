#pragma once
// What the board's guest programs share: register access through the
// uncached segment, the firmware's call entry, a polled UART and CP0.
#include <karvo/compiler.h>
#include <karvo/types.h>

namespace guest {

// Every register write is followed by a read-back, as the board code does.
static inline u32 rd(u32 pa)
{
    return *(volatile u32 *)(0xa0000000u | pa);
}
static inline void wr(u32 pa, u32 v)
{
    *(volatile u32 *)(0xa0000000u | pa) = v;
    (void)rd(pa);
}
// A write whose read-back would have side effects (a UART's data register).
static inline void wr_only(u32 pa, u32 v)
{
    *(volatile u32 *)(0xa0000000u | pa) = v;
}

constexpr u32 kUart[3] = {0x10406800, 0x10406840, 0x10406880};
constexpr u32 kTp0 = 0x10411400, kTp1 = 0x10411600;
constexpr u32 kAon = 0x10408000, kWktmr = 0x10408e80;
enum : u32 { RBR = 0x00, THR = 0x00, IER = 0x04, IIR = 0x08, FCR = 0x08, LCR = 0x0c, MCR = 0x10,
             LSR = 0x14, MSR = 0x18 };
enum : u32 { L1_STATUS = 0x00, L1_MASK_STATUS = 0x0c, L1_MASK_SET = 0x18, L1_MASK_CLEAR = 0x24 };

// The entry words the firmware started the program with.
extern u32 fw_handle, fw_entry, fw_seal;

s64 fw_call(u64 *block);
s64 fw_getenv(const char *name, char *buf, u32 size);
s64 fw_console_write(const char *text, u32 len);
__noreturn void fw_exit(int status);

unsigned str_len(const char *s);

// The board's early-UART programming: 115200 baud, 8N1, no interrupts.
void uart_init(unsigned port);
void uart_putc(unsigned port, char c);
void uart_puts(unsigned port, const char *s);
void uart_put_dec(unsigned port, u32 v, unsigned min_digits = 1);
void uart_drain(unsigned port);

static inline u32 cp0_count()
{
    u32 v;
    __asm__ __volatile__("mfc0 %0, $9" : "=r"(v));
    return v;
}
static inline void cp0_set_count(u32 v)
{
    __asm__ __volatile__("mtc0 %0, $9\n\tehb" ::"r"(v));
}
static inline u32 cp0_status()
{
    u32 v;
    __asm__ __volatile__("mfc0 %0, $12" : "=r"(v));
    return v;
}
static inline void cp0_set_status(u32 v)
{
    __asm__ __volatile__("mtc0 %0, $12\n\tehb" ::"r"(v));
}
static inline u32 cp0_cause()
{
    u32 v;
    __asm__ __volatile__("mfc0 %0, $13" : "=r"(v));
    return v;
}
static inline void cpu_wait()
{
    __asm__ __volatile__("wait");
}

constexpr u32 kCauseIp2 = 1u << 10;
constexpr u32 kStatusIm2 = 1u << 10;

} // namespace guest

// Each program's body; its result is the firmware exit status.
int guest_main();
