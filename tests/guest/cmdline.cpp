// Reads the command line from the firmware environment and prints it on
// ttyS0 through the UART; an unset variable reads as absent and empty.
#include "guest.h"

using namespace guest;

namespace {
char buf[4096];
}

int guest_main()
{
    uart_init(0);
    if (fw_seal != 0x51424631)
        return 10;
    if (fw_getenv("BOOT_FLAGS", buf, sizeof(buf)) != 0)
        return 11;
    uart_puts(0, "cmdline: ");
    uart_puts(0, buf);
    uart_puts(0, "\r\n");

    buf[0] = 'x';
    s64 st = fw_getenv("KARVO_NO_SUCH_VARIABLE", buf, sizeof(buf));
    if (st >= 0 || buf[0] != '\0')
        return 12;

    if (fw_getenv("DRAM0_SIZE", buf, sizeof(buf)) != 0)
        return 13;
    uart_puts(0, "dram0: ");
    uart_puts(0, buf);
    uart_puts(0, "\r\n");

    static const char done[] = "writeblk: done\r\n";
    if (fw_console_write(done, sizeof(done) - 1) != sizeof(done) - 1)
        return 14;
    return 0;
}
