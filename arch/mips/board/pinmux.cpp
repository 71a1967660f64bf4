// Pin multiplexing: which function each of the SoC's shared pins carries on
// this board.  Run before any of the blocks behind those pins is used, and
// again after deep standby, which loses the settings.
#include <asm/orvnstb.h>
#include <karvo/init.h>
#include <karvo/stddef.h>

namespace {

struct pinmux_field {
    u32 reg;
    u8 lo, hi;
    u8 value;
};

// In the order they are written.
constexpr pinmux_field kPinmux[] = {
    {0x40412c, 16, 19, 1}, {0x40412c, 20, 23, 1}, {0x40412c, 24, 27, 1}, {0x40412c, 28, 31, 1},
    {0x408504, 8, 11, 6},  {0x408504, 24, 27, 5}, {0x408504, 28, 31, 5},
    {0x408508, 0, 3, 4},   {0x408508, 4, 7, 5},   {0x408508, 8, 11, 5},  {0x408508, 12, 15, 5},
    {0x408508, 16, 19, 5}, {0x408508, 20, 23, 0}, {0x408508, 24, 27, 5},
    {0x408510, 28, 29, 2},
    {0x408514, 6, 7, 2},   {0x408514, 8, 9, 2},   {0x408514, 10, 11, 2}, {0x408514, 12, 13, 2},
    {0x408514, 14, 15, 2}, {0x408514, 16, 17, 2}, {0x408514, 18, 19, 2}, {0x408514, 20, 21, 2},
    {0x408514, 22, 23, 2},
};

} // namespace

extern "C" void board_pinmux_setup(void)
{
    for (const pinmux_field &f : kPinmux)
        BDEV_WR_FIELD(f.reg, f.lo, f.hi, f.value);
}
