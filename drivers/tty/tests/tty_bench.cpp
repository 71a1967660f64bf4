// Entries for the terminal benchmark (tests/board/tty_bench.cpp), called on
// the boot thread of the test build once its suites are done: bytes through
// the console, and bytes through N_TTY's write with output processing.
#include <karvo/irqflags.h>
#include <karvo/kernel.h>
#include <karvo/printk.h>
#include <karvo/string.h>
#include <karvo/tty.h>

#include "tty_fixture.h"

using namespace tty_test;

extern "C" unsigned int tty_bench_console(unsigned int lines);
extern "C" unsigned int tty_bench_write(unsigned int bytes);

// Lines of 64 bytes, newline included, printed to every console.
unsigned int tty_bench_console(unsigned int lines)
{
    for (unsigned int i = 0; i < lines; i++)
        printk(KERN_INFO "tty-bench 0123456789abcdef0123456789abcdef0123456789abcdefghijk\n");
    return lines;
}

// Writes `bytes` in lines of 64 through N_TTY (OPOST, ONLCR) to the loopback
// driver; the bytes the driver received.
unsigned int tty_bench_write(unsigned int bytes)
{
    static loop_line l;
    static char text[64];
    memset(text, 'w', sizeof(text));
    text[63] = '\n';
    if (loop_setup(&l))
        return 0;
    unsigned int sent = 0;
    while (sent < bytes) {
        size_t n = min_t(size_t, sizeof(text), bytes - sent);
        l.out_len = 0; // the sink keeps nothing between lines
        if (loop_write_str(&l, text, n) <= 0)
            break;
        sent += (unsigned)n;
    }
    loop_teardown(&l);
    return sent;
}

extern "C" unsigned int tty_console_masked(unsigned int lines);

// Numbered lines printed with interrupts masked, for the board test that
// checks they reach ttyS0 whole and in order.
unsigned int tty_console_masked(unsigned int lines)
{
    unsigned long flags;
    local_irq_save(flags);
    for (unsigned int i = 0; i < lines; i++)
        printk(KERN_INFO "console-order %04u abcdefghijklmnopqrstuvwxyz\n", i);
    local_irq_restore(flags);
    return lines;
}
