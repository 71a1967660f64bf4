// The 16550A as the 8250 driver, the early console and the board's early
// UART set-up use it.
#include <gtest/gtest.h>

#include "soc/uart.h"
#include "soc_fake_board.h"

namespace sim::test {
namespace {

enum : uint32_t { THR = 0x00, RBR = 0x00, DLL = 0x00, IER = 0x04, DLM = 0x04, IIR = 0x08, FCR = 0x08,
                  LCR = 0x0c, MCR = 0x10, LSR = 0x14, MSR = 0x18, SCR = 0x1c };
constexpr unsigned kSource = 62;

class UartTest : public ::testing::Test {
protected:
    UartTest()
    {
        SerialSpec spec;
        spec.kind = SerialSpec::Kind::Capture;
        spec.capture = cap;
        std::string err;
        uart = std::make_unique<Uart16550>(board, irq, kSource, 0, make_serial_backend(spec, 0, board, &err));
    }
    uint32_t rd(uint32_t off) { return uart->read(off, 4); }
    void wr(uint32_t off, uint32_t v) { uart->write(off, v, 4); }
    // 115200 8N1, as the board's early UART set-up programs it.
    void program_early()
    {
        wr(LCR, 0x03);
        wr(IER, 0);
        wr(FCR, 0);
        wr(MCR, 0x03);
        wr(LCR, 0x83);
        wr(DLL, 44);
        wr(DLM, 0);
        wr(LCR, 0x03);
    }

    FakeBoard board;
    FakeIrq irq;
    std::shared_ptr<SerialCapture> cap = std::make_shared<SerialCapture>();
    std::unique_ptr<Uart16550> uart;
};

TEST_F(UartTest, EarlyProgrammingSetsDivisorAndFramingAndReadsBack)
{
    program_early();
    EXPECT_EQ(rd(LCR), 0x03u);
    EXPECT_EQ(rd(MCR), 0x03u);
    wr(LCR, 0x83);
    EXPECT_EQ(rd(DLL), 44u);
    EXPECT_EQ(rd(DLM), 0u);
    wr(LCR, 0x03);
    // 10 bits of 16 input clocks each at divisor 44, six CPU cycles per clock.
    EXPECT_EQ(uart->char_time(), 10u * 16 * 44 * 6);

    // Every register is 8 bits wide in a 32-bit slot.
    wr(SCR, 0xffffffa5);
    EXPECT_EQ(rd(SCR), 0xa5u);
    for (uint32_t off : {IER, IIR, LCR, MCR, LSR, MSR, SCR})
        EXPECT_EQ(rd(off) & 0xffffff00, 0u) << off;
}

TEST_F(UartTest, CharacterTimeFollowsFraming)
{
    program_early();
    struct Case {
        uint8_t lcr;
        unsigned half_bits;
    } cases[] = {
        {0x03, 20},  // 8N1: start, 8 data, stop
        {0x00, 14},  // 5N1
        {0x04, 15},  // 5 bits with 1.5 stops
        {0x07, 22},  // 8N2
        {0x0b, 22},  // 8 data, parity, 1 stop
    };
    for (const Case &c : cases) {
        wr(LCR, c.lcr);
        EXPECT_EQ(uart->char_time(), Tick(c.half_bits) * 8 * 44 * 6) << unsigned(c.lcr);
    }
}

TEST_F(UartTest, TransmitsAtLineRateAndReportsThreAndTemt)
{
    program_early();
    wr(FCR, 0x07);
    EXPECT_EQ(rd(LSR) & 0x60, 0x60u);
    wr(THR, 'a');
    wr(THR, 'b');
    // 'a' went straight to the shift register; 'b' waits in the FIFO.
    EXPECT_EQ(rd(LSR) & 0x60, 0x00u);
    board.advance(uart->char_time() - 1);
    EXPECT_EQ(cap->output(), "");
    board.advance(1);
    EXPECT_EQ(cap->output(), "a");
    EXPECT_EQ(rd(LSR) & 0x60, 0x20u);  // FIFO empty, shifter busy
    board.advance(uart->char_time());
    EXPECT_EQ(cap->output(), "ab");
    EXPECT_EQ(rd(LSR) & 0x60, 0x60u);
}

// The 8250 start-up's THRE test: enabling THRI while the transmitter is empty
// raises the interrupt, reading IIR acknowledges it, and enabling it again
// raises it again.  Its TXEN test then sees TEMT with an interrupt pending.
TEST_F(UartTest, ThreInterruptIsReassertedEachTimeItIsEnabled)
{
    program_early();
    ASSERT_TRUE(rd(LSR) & 0x20);
    wr(IER, 0x02);
    rd(LCR);
    uint32_t i1 = rd(IIR);
    wr(IER, 0);
    wr(IER, 0x02);
    rd(LCR);
    uint32_t i2 = rd(IIR);
    wr(IER, 0);
    EXPECT_EQ(i1 & 0x0f, 0x02u);
    EXPECT_EQ(i2 & 0x0f, 0x02u);

    wr(IER, 0x02);
    EXPECT_TRUE(irq.level(kSource));
    EXPECT_TRUE(rd(LSR) & 0x40);
    EXPECT_EQ(rd(IIR) & 0x01, 0u);
    // Reading IIR was the acknowledgement.
    EXPECT_EQ(rd(IIR) & 0x0f, 0x01u);
    EXPECT_FALSE(irq.level(kSource));
    wr(IER, 0);
}

TEST_F(UartTest, ThreInterruptReturnsWhenTheFifoDrains)
{
    program_early();
    wr(FCR, 0x07);
    wr(IER, 0x02);
    EXPECT_EQ(rd(IIR) & 0x0f, 0x02u);
    wr(THR, 'x');  // into the shifter at once: the FIFO is empty again
    EXPECT_EQ(rd(IIR) & 0x0f, 0x02u);
    wr(THR, 'y');
    EXPECT_FALSE(irq.level(kSource));
    board.advance(uart->char_time());  // 'y' moves on, the FIFO is empty
    EXPECT_TRUE(irq.level(kSource));
    EXPECT_EQ(rd(IIR), 0xc2u);
}

TEST_F(UartTest, ReceiveTriggerLevels)
{
    program_early();
    struct Case {
        uint8_t fcr;
        unsigned trigger;
    } cases[] = {{0x01, 1}, {0x41, 4}, {0x81, 8}, {0xc1, 14}};
    for (const Case &c : cases) {
        wr(FCR, c.fcr | 0x06);
        wr(IER, 0x01);
        for (unsigned n = 1; n <= c.trigger; n++) {
            cap->feed("x");
            board.advance(uart->char_time());
            bool expect = n >= c.trigger;
            EXPECT_EQ((rd(IIR) & 0x0f) == 0x04, expect) << "fcr " << unsigned(c.fcr) << " n " << n;
            EXPECT_EQ(irq.level(kSource), expect);
        }
        for (unsigned n = 0; n < c.trigger; n++)
            EXPECT_EQ(rd(RBR), uint32_t('x'));
        EXPECT_EQ(rd(LSR) & 0x01, 0u);
    }
}

TEST_F(UartTest, CharacterTimeoutBelowTrigger)
{
    program_early();
    wr(FCR, 0xc7);  // trigger 14
    wr(IER, 0x01);
    cap->feed("ab");
    board.advance(2 * uart->char_time());
    EXPECT_EQ(rd(IIR) & 0x0f, 0x01u);
    board.advance(4 * uart->char_time());
    EXPECT_EQ(rd(IIR) & 0x0f, 0x0cu);
    EXPECT_EQ(rd(RBR), uint32_t('a'));
    // A read is receiver activity: the time-out starts again.
    EXPECT_EQ(rd(IIR) & 0x0f, 0x01u);
    board.advance(4 * uart->char_time());
    EXPECT_EQ(rd(IIR) & 0x0f, 0x0cu);
    EXPECT_EQ(rd(RBR), uint32_t('b'));
    board.advance(8 * uart->char_time());
    EXPECT_EQ(rd(IIR) & 0x0f, 0x01u);
}

TEST_F(UartTest, LineErrorsAreReportedOnceAndClearedByReadingLsr)
{
    program_early();
    wr(FCR, 0x07);
    cap->feed_error('p', 0x04);
    board.advance(uart->char_time());
    EXPECT_EQ(rd(LSR) & 0x9f, 0x85u);  // DR, PE, FIFO error
    uint32_t again = rd(LSR);
    EXPECT_EQ(again & 0x1e, 0u);
    EXPECT_EQ(again & 0x80, 0x80u);    // the bad character is still queued
    EXPECT_EQ(rd(RBR), uint32_t('p'));
    EXPECT_EQ(rd(LSR) & 0x81, 0u);
}

TEST_F(UartTest, OverrunLosesTheNewCharacter)
{
    program_early();
    wr(FCR, 0x07);
    std::string in;
    for (int i = 0; i < 17; i++)
        in.push_back(char('A' + i));
    cap->feed(in);
    board.advance(17 * uart->char_time());
    EXPECT_EQ(rd(LSR) & 0x03, 0x03u);
    std::string got;
    while (rd(LSR) & 0x01)
        got.push_back(char(rd(RBR)));
    EXPECT_EQ(got, in.substr(0, 16));

    // Without FIFOs the holding register is overwritten instead.
    wr(FCR, 0x00);
    cap->feed("12");
    board.advance(2 * uart->char_time());
    EXPECT_EQ(rd(LSR) & 0x03, 0x03u);
    EXPECT_EQ(rd(RBR), uint32_t('2'));
}

TEST_F(UartTest, InterruptPriorities)
{
    program_early();
    wr(FCR, 0x07);
    cap->feed_error('e', 0x08);
    board.advance(uart->char_time());
    wr(MCR, 0x10);  // loop-back, so the modem lines can be moved
    wr(MCR, 0x13);
    wr(IER, 0x0f);
    // Line status beats received data beats THRE beats modem status.
    EXPECT_EQ(rd(IIR) & 0x0f, 0x06u);
    rd(LSR);
    EXPECT_EQ(rd(IIR) & 0x0f, 0x04u);
    rd(RBR);
    EXPECT_EQ(rd(IIR) & 0x0f, 0x02u);
    EXPECT_EQ(rd(IIR) & 0x0f, 0x00u);
    EXPECT_EQ(rd(MSR) & 0x3f, 0x3bu);  // CTS, DSR up; deltas of CTS, DSR, DCD
    EXPECT_EQ(rd(IIR) & 0x0f, 0x01u);
}

TEST_F(UartTest, LoopbackReturnsDataAndModemLinesAndBreak)
{
    program_early();
    wr(FCR, 0x07);
    wr(MCR, 0x10);
    rd(MSR);
    wr(MCR, 0x1f);
    EXPECT_EQ(rd(MSR) & 0xf0, 0xf0u);
    wr(MCR, 0x10);
    EXPECT_EQ(rd(MSR), 0x0fu);  // every line fell; RI's trailing edge counts too
    wr(THR, 'q');
    board.advance(uart->char_time());
    EXPECT_EQ(cap->output(), "");
    EXPECT_EQ(rd(RBR), uint32_t('q'));

    wr(LCR, 0x43);
    board.advance(uart->char_time());
    EXPECT_EQ(rd(LSR) & 0x19, 0x19u);
    EXPECT_EQ(rd(RBR), 0u);

    // Host input waits while the port listens to itself.
    wr(LCR, 0x03);
    cap->feed("h");
    board.advance(2 * uart->char_time());
    EXPECT_EQ(rd(LSR) & 0x01, 0u);
    wr(MCR, 0x03);
    board.advance(uart->char_time());
    EXPECT_EQ(rd(RBR), uint32_t('h'));
}

TEST_F(UartTest, HostWriteDrainsTheFifoFirst)
{
    program_early();
    wr(FCR, 0x07);
    wr(THR, '1');
    wr(THR, '2');
    const uint8_t fw[] = {'F', 'W'};
    uart->host_write(fw, 2);
    EXPECT_EQ(cap->output(), "12FW");
    EXPECT_EQ(rd(LSR) & 0x60, 0x60u);
}

// A peer whose framing differs from the port's: the receiver samples the
// bits where its own settings put them.
TEST_F(UartTest, ReceiverSamplesTheSendersFrameWithItsOwnSettings)
{
    constexpr uint8_t k8N1 = 0x03, k7N1 = 0x02, k7E1 = 0x1a, k8O2 = 0x0f, k7O1 = 0x0a, k8E1 = 0x1b;
    struct Case {
        uint8_t port, sender;
        char sent;
        uint8_t got, errors;  // LSR PE 0x04, FE 0x08
    } cases[] = {
        {k8N1, k8N1, 'A', 'A', 0x00},
        {k7E1, k7E1, 'A', 'A', 0x00},        // 0x41: two ones, even parity bit 0
        {k7E1, k7E1, 'C', 'C', 0x00},        // three ones, parity bit 1
        {k8O2, k8O2, 'A', 'A', 0x00},
        {k7E1, k7O1, 'A', 'A', 0x04},        // the other parity
        {k8E1, k8O2, 'A', 'A', 0x04},
        {k8N1, k7E1, 'C', 0xc3, 0x00},       // the parity bit read as bit 7
        {k8N1, k7E1, 'A', 'A', 0x00},        // parity 0 read as bit 7, stop where 8N1 looks
        {k8O2, k8N1, 'C', 'C', 0x04},        // its stop bit taken for the parity bit
        {k7N1, k8N1, 'A', 'A', 0x08},        // bit 7, a space, where the stop should be
        {k7N1, k8N1, char(0xc1), 'A', 0x00}, // bit 7 a mark: passes for a stop
    };
    for (const Case &c : cases) {
        program_early();
        wr(LCR, c.port);
        wr(FCR, 0x07);
        rd(LSR);
        cap->feed_framed(std::string(1, c.sent), c.sender);
        board.advance(uart->char_time());
        uint32_t lsr = rd(LSR);
        EXPECT_EQ(lsr & 0x01, 0x01u) << std::hex << int(c.port) << "/" << int(c.sender);
        EXPECT_EQ(lsr & 0x0c, c.errors) << std::hex << int(c.port) << "/" << int(c.sender);
        EXPECT_EQ(rd(RBR), c.got) << std::hex << int(c.port) << "/" << int(c.sender);
    }
}

TEST_F(UartTest, HostModemLinesReachMsrAndThePortsOutputsReachTheHost)
{
    program_early();
    rd(MSR);
    EXPECT_TRUE(cap->rts());
    EXPECT_TRUE(cap->dtr());
    wr(MCR, 0x01);
    EXPECT_FALSE(cap->rts());
    EXPECT_TRUE(cap->dtr());
    wr(MCR, 0x00);
    EXPECT_FALSE(cap->dtr());
    // Loop-back takes the outputs off the wire.
    wr(MCR, 0x13);
    EXPECT_FALSE(cap->rts());
    wr(MCR, 0x03);
    rd(MSR);

    wr(IER, 0x08);
    EXPECT_EQ(rd(IIR) & 0x0f, 0x01u);
    cap->set_cts(false);
    EXPECT_EQ(rd(IIR) & 0x0f, 0x00u);  // modem status
    EXPECT_EQ(rd(MSR), 0xa1u);         // DSR, DCD; CTS changed
    cap->set_cts(true);
    cap->set_dcd(false);
    EXPECT_EQ(rd(MSR), 0x39u);         // CTS, DSR; CTS and DCD changed
    EXPECT_EQ(rd(IIR) & 0x0f, 0x01u);
}

} // namespace
} // namespace sim::test
