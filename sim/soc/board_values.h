#pragma once
// Every value of the simulated board that the kernel does not dictate: the
// chip's identity, what the firmware leaves in the blocks, the secrets shared
// between the firmware and the DMA engine, and the plain board's environment.
// Nothing else in sim/soc or sim/firmware spells these numbers.
#include <cstdint>

namespace sim::board {

// ---------------------------------------------------------------- addresses
constexpr uint32_t kChipBase = 0x10404000;      // chip id, bond-out, pin mux, reset
constexpr uint32_t kChipWindow = 0x400;
constexpr uint32_t kSundryBase = 0x10406600;    // interrupt routing word, free-running timer
constexpr uint32_t kSundryWindow = 0x100;
constexpr uint32_t kUartBase[3] = {0x10406800, 0x10406840, 0x10406880};
constexpr uint32_t kUartWindow = 0x20;
constexpr uint32_t kAonBase = 0x10408000;
constexpr uint32_t kAonWindow = 0x470;
constexpr uint32_t kPinmuxBase = 0x10408500;
constexpr uint32_t kPinmuxWindow = 0x20;
constexpr uint32_t kWktmrBase = 0x10408e80;
constexpr uint32_t kWktmrWindow = 0x20;
constexpr uint32_t kEbiBase = 0x10410800;
constexpr uint32_t kEbiWindow = 0x200;
constexpr uint32_t kIntcBase = 0x10411000;      // TP0 block at +0x400, TP1 at +0x600
constexpr uint32_t kIntcWindow = 0x800;
constexpr uint32_t kNandSelectBase = 0x10412814;
constexpr uint32_t kNandSelectWindow = 4;
constexpr uint32_t kClkgenBase = 0x10420000;
constexpr uint32_t kClkgenWindow = 0x400;
constexpr uint32_t kMemcBase = 0x103b0000;      // controller registers, DDR PHY, status
constexpr uint32_t kMemcWindow = 0x8000;
constexpr uint32_t kDmaBase = 0x10374200;
constexpr uint32_t kDmaWindow = 0x20;
constexpr uint32_t kUsbCtlBase = 0x10480200;
constexpr uint32_t kUsbCtlWindow = 0x20;
// The test interrupt source, mapped only with -test-irq.
constexpr uint32_t kTestIrqBase = 0x104ff000;

// -------------------------------------------------------------- chip identity
// The chip-ID word: with its top nibble set the chip number is the upper half
// (short form 0x9308), the revision the low byte (0x10, printed "B0").  The
// long form of the same family is 0x93080.  No other chip uses this number.
constexpr uint32_t kChipIdWord = 0x93080010;
constexpr uint32_t kChipFamilyShort = 0x9308;
constexpr uint32_t kChipFamilyLong = 0x93080;
// Bond-out: everything bonded (neither "no SATA" bit 21 nor "no USB" bit 27).
constexpr uint32_t kBondOut = 0x00000000;

// ----------------------------------------------------------- level-1 sources
constexpr unsigned kIrqSpi = 32;
constexpr unsigned kIrqAonWake = 51;
constexpr unsigned kIrqUart[3] = {62, 63, 64};

// ------------------------------------------------------------------ clocks
constexpr uint64_t kUartClockHz = 81'000'000;   // 16 x 5062500
constexpr uint64_t kWktmrHz = 27'000'000;
constexpr uint32_t kWktmrReload = 27'000'000;   // prescaler reload at power-on
// Host input is looked for this often while no character is arriving.
constexpr uint64_t kSerialIdlePollHz = 1000;

// --------------------------------------------------- what the firmware leaves
constexpr uint32_t kFirmwareUartDivisor = 44;   // 115200 baud at 81 MHz
constexpr uint32_t kFirmwareUartLcr = 0x03;     // 8N1
constexpr uint32_t kUsbSetupAtBoot = 0x30;      // over-current and power active low
// External bus: SPI NOR on chip select 0 (16 MiB at 0x1c000000), NAND on
// chip select 1.  Base register: base address | size code (8 KiB << code).
constexpr uint32_t kEbiCs0Base = 0x1c000000 | 11;
constexpr uint32_t kEbiCs0Config = 0;
constexpr uint32_t kEbiSpiSelect = 1u << 0;     // CS0 is SPI
constexpr uint32_t kNandSelect = 1u << (8 + 1); // CS1 is NAND

// ------------------------------------------------------------ DMA engine
// Engine throughput, for the busy time a chain takes.
constexpr uint64_t kDmaBytesPerCycle = 8;
// The engine's key slots hold keys derived from this board secret; neither
// the kernel nor the firmware's callers ever read them.
constexpr uint64_t kDmaKeySecret = 0x6b61'7276'6f2d'6b65ull;
constexpr unsigned kDmaKeySlots = 32;

// ------------------------------------------------------------ warm boot
// Agreed between the kernel's deep-standby path and the firmware.
constexpr uint32_t kWarmBootMarker = 0x51424657;  // "QBFW"
constexpr uint32_t kHashKeySlot = 3;

// ------------------------------------------------------------ firmware
constexpr uint32_t kFirmwareHandle = 0x0000'0b0f;
constexpr uint32_t kFirmwareVersion = 0x0001'0002;  // 1.2
constexpr uint32_t kBoardId = 0x9308'0001;
constexpr uint32_t kConsoleHandle = 1;            // handles 1..3 are ttyS0..ttyS2
constexpr uint32_t kDeviceTypeSerial = 1;
// Ticks of the getticks call run at the wake-up timer's 27 MHz.
constexpr uint64_t kFirmwareTickHz = kWktmrHz;

// The plain board's environment, before the board file and the command line.
struct EnvDefault {
    const char *name;
    const char *value;
};
constexpr EnvDefault kEnvDefaults[] = {
    {"BOOT_FLAGS", ""},
    {"QBF_BOARDNAME", "OVN9308SIM"},
    {"DRAM0_SIZE", nullptr},     // from the configured DRAM0 size, in MB
    {"DRAM1_SIZE", nullptr},     // likewise
    {"ETH0_HWADDR", "02:00:4B:52:56:01"},
    {"ETH0_MDIO_MODE", "1"},
    {"ETH0_PHY", "INT"},
    {"ETH0_PHYADDR", "1"},
    {"ETH0_SPEED", "0"},
    {"FLASH_SIZE", "128"},
    {"FLASH_TYPE", "NAND"},
    {"KARVO_PART_STARTAD", "0"},
    {"KARVO_PART_SIZE", "800000"},
    {"KARVO_FFS_STARTAD", "800000"},
    {"KARVO_FFS_SIZE", "6800000"},
    {"OCAP_PART_STARTAD", "7000000"},
    {"OCAP_PART_SIZE", "1000000"},
};

} // namespace sim::board
