/*
 * Builds the board's SoC. The interrupt controller is mapped first, because the serial ports, the
 * always-on block and the optional test source raise interrupts through it. The timers, DMA
 * engine, chip control and plain register blocks follow, and the firmware last receives raw
 * pointers to the UARTs, the always-on block and the DMA engine. Read filters supply the few
 * status bits that plain register blocks derive from their other words.
 */
#include "soc/soc.h"

#include <memory>

#include "firmware/qbf.h"
#include "host/serial_backend.h"
#include "soc/aon.h"
#include "soc/board_values.h"
#include "soc/chipctl.h"
#include "soc/dma.h"
#include "soc/intc.h"
#include "soc/regfile.h"
#include "soc/testirq.h"
#include "soc/uart.h"
#include "soc/wktmr.h"

namespace sim {

namespace {

// Clock generator: a PLL channel reports lock (bit 0 of its status word)
// once its power-down bits are clear again.
uint32_t clkgen_read(const RegisterFile &r, uint32_t off, uint32_t v)
{
    // Status at 0x114 shows lock only while bit 0 of 0x11c and bits 0 and 1 of 0x120 are all
    // clear, and 0x14c does the same from 0x154 and 0x158; the other bits read as stored.
    if (off == 0x114)
        return (v & ~1u) | ((!(r.word(0x11c) & 1) && !(r.word(0x120) & 3)) ? 1 : 0);
    if (off == 0x14c)
        return (v & ~1u) | ((!(r.word(0x154) & 1) && !(r.word(0x158) & 3)) ? 1 : 0);
    return v;
}

// Memory controller: the DDR PHY has settled (status bit 1 clear) and the
// controller is ready (status bit 0) from power-on.
uint32_t memc_read(const RegisterFile &, uint32_t off, uint32_t v)
{
    // Whatever the kernel writes, bit 1 of 0x2028 reads 0 and bit 0 of 0x6010 reads 1.
    if (off == 0x2028)
        return v & ~2u;
    if (off == 0x6010)
        return v | 1u;
    return v;
}

} // namespace

void attach_soc(BoardBuilder &board, const BoardConfig &cfg)
{
    BoardServices &bs = board.services();

    auto intc = std::make_unique<Intc>(bs);
    // The reference is taken before ownership moves to the board, after which intc is empty.
    Intc &irq = *intc;
    board.map_device(board::kIntcBase, std::move(intc));
    if (cfg.test_irq)
        board.map_device(board::kTestIrqBase, std::make_unique<TestIrq>(bs, irq));

    QbfDevices fw;
    for (unsigned i = 0; i < 3; i++) {
        std::string err;
        auto backend = make_serial_backend(cfg.serial[i], i, bs, &err);
        // A back end that fails requests a fatal stop with code 3 naming the port, then falls back
        // to a default SerialSpec so the UART still gets a back end it can call until the board
        // stops.
        if (!backend) {
            bs.request_stop(StopReason::Fatal, 3, "ttyS" + std::to_string(i) + ": " + err);
            SerialSpec none;
            backend = make_serial_backend(none, i, bs, &err);
        }
        auto uart = std::make_unique<Uart16550>(bs, irq, board::kIrqUart[i], i, std::move(backend));
        fw.uart[i] = uart.get();
        board.map_device(board::kUartBase[i], std::move(uart));
    }

    auto aon = std::make_unique<Aon>(bs, irq, cfg);
    auto wktmr = std::make_unique<Wktmr>(bs, cfg.wktmr_seconds, cfg.wktmr_split_reads);
    Aon *aon_p = aon.get();
    // The wake timer's alarm reaches the always-on block as a timer wake event, through a raw
    // pointer taken before the move.
    wktmr->set_alarm_listener([aon_p] { aon_p->wake_event(Aon::kWakeTimer); });
    fw.aon = aon_p;
    board.map_device(board::kAonBase, std::move(aon));
    board.map_device(board::kWktmrBase, std::move(wktmr));
    board.map_device(board::kSundryBase, std::make_unique<SundryTimers>(bs));

    auto dma = std::make_unique<MemDma>(bs);
    fw.dma = dma.get();
    board.map_device(board::kDmaBase, std::move(dma));

    board.map_device(board::kChipBase,
                     std::make_unique<ChipCtl>(bs, cfg.chip_id ? cfg.chip_id : board::kChipIdWord, board::kBondOut));
    board.map_device(board::kPinmuxBase, std::make_unique<RegisterFile>("pinmux", board::kPinmuxWindow));
    board.map_device(board::kClkgenBase,
                     std::make_unique<RegisterFile>("clkgen", board::kClkgenWindow,
                                                    std::initializer_list<std::pair<uint32_t, uint32_t>>{},
                                                    clkgen_read));
    board.map_device(board::kMemcBase,
                     std::make_unique<RegisterFile>("memc", board::kMemcWindow,
                                                    std::initializer_list<std::pair<uint32_t, uint32_t>>{},
                                                    memc_read));
    board.map_device(board::kUsbCtlBase, std::make_unique<RegisterFile>(
                                             "usbctl", board::kUsbCtlWindow,
                                             std::initializer_list<std::pair<uint32_t, uint32_t>>{
                                                 {0x00, board::kUsbSetupAtBoot}}));
    board.map_device(board::kEbiBase, std::make_unique<RegisterFile>(
                                          "ebi", board::kEbiWindow,
                                          std::initializer_list<std::pair<uint32_t, uint32_t>>{
                                              {0x000, board::kEbiCs0Base},
                                              {0x004, board::kEbiCs0Config},
                                              {0x120, board::kEbiSpiSelect}}));
    board.map_device(board::kNandSelectBase, std::make_unique<RegisterFile>(
                                                 "nandsel", board::kNandSelectWindow,
                                                 std::initializer_list<std::pair<uint32_t, uint32_t>>{
                                                     {0x0, board::kNandSelect}}));

    // Without firmware the collected device pointers go unused.
    if (!cfg.bare)
        board.set_firmware(std::make_unique<QbfFirmware>(bs, cfg, fw));
}

} // namespace sim
