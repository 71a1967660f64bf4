// Console helpers of the serial core: console-option and early-console
// address parsing, and polled console output.
#include <karvo/ctype.h>
#include <karvo/errno.h>
#include <karvo/kernel.h>
#include <karvo/serial_core.h>
#include <karvo/string.h>

// Prefixes are tried in order. A bare "0x…" address means plain MMIO and is read in place, since p
// is not advanced. Unknown text returns -EINVAL and leaves iotype, addr and options as they were.
// "mmio32native," gives the same type as "mmio32,".
int uart_parse_earlycon(char *p, unsigned char *iotype, u32 *addr, char **options)
{
    if (strncmp(p, "mmio,", 5) == 0) {
        *iotype = IOTYPE_MEM;
        p += 5;
    } else if (strncmp(p, "mmio16,", 7) == 0) {
        *iotype = IOTYPE_MEM16;
        p += 7;
    } else if (strncmp(p, "mmio32,", 7) == 0) {
        *iotype = IOTYPE_MEM32;
        p += 7;
    } else if (strncmp(p, "mmio32be,", 9) == 0) {
        *iotype = IOTYPE_MEM32BE;
        p += 9;
    } else if (strncmp(p, "mmio32native,", 13) == 0) {
        // Native order is little-endian here.
        *iotype = IOTYPE_MEM32;
        p += 13;
    } else if (strncmp(p, "io,", 3) == 0) {
        *iotype = IOTYPE_IO;
        p += 3;
    } else if (strncmp(p, "0x", 2) == 0) {
        *iotype = IOTYPE_MEM;
    } else {
        return -EINVAL;
    }

    *addr = (u32)simple_strtoul(p, nullptr, 0);
    // options gets the text after the first comma past the address, or null if there is none. For
    // example, "io,0x3f8,115200n8" gives addr 0x3f8 and options "115200n8".
    p = strchr(p, ',');
    if (p)
        p++;
    *options = p;
    return 0;
}

// "115200n8r" gives baud 115200, parity 'n', bits 8 and flow 'r'. Fields missing from the end
// leave their outputs untouched.
void uart_parse_options(const char *options, int *baud, int *parity, int *bits, int *flow)
{
    const char *s = options;
    *baud = (int)simple_strtoul(s, nullptr, 10);
    while (*s >= '0' && *s <= '9')
        s++;
    if (*s)
        *parity = *s++;
    if (*s)
        *bits = *s++ - '0';
    if (*s)
        *flow = *s;
}

void uart_console_write(struct uart_port *port, const char *s, unsigned int count,
                        void (*putchar)(struct uart_port *, int))
{
    for (unsigned int i = 0; i < count; i++, s++) {
        // Each newline goes out as CR then LF.
        if (*s == '\n')
            putchar(port, '\r');
        putchar(port, *s);
    }
}


