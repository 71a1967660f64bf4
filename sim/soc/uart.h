#pragma once
// A 16550A UART: 32-bit registers 4 bytes apart, 16-byte FIFOs, the divisor
// latch on an 81 MHz input clock, and characters that take their line time.
#include <cstdint>
#include <deque>
#include <memory>

#include "core/device.h"
#include "host/serial_backend.h"
#include "soc/intc.h"

namespace sim {

class Uart16550 final : public Device {
public:
    Uart16550(BoardServices &board, IrqSink &irq, unsigned source, unsigned index,
              std::unique_ptr<SerialBackend> backend);
    ~Uart16550() override;

    const char *name() const override { return name_; }
    uint32_t window() const override;
    uint32_t read(uint32_t offset, unsigned size) override;
    void write(uint32_t offset, uint32_t value, unsigned size) override;
    void reset() override;
    void board_stopped() override;

    // What the firmware leaves on its console port: speed and framing.
    void firmware_setup(uint32_t divisor, uint8_t lcr);
    // The firmware's own console output bypasses the FIFO; whatever the
    // guest queued before it goes out first.
    void host_write(const uint8_t *data, size_t len);
    SerialBackend &backend() { return *backend_; }

    // CPU cycles one character takes with the current divisor and framing.
    Tick char_time() const;

    // The line as the guest set it: what a peer must use to talk to it.
    struct Frame {
        unsigned data_bits;  // 5..8
        char parity;         // 'N', 'E', 'O', 'M' (mark) or 'S' (space)
        unsigned stop_half_bits;  // 2, 3 (1.5 stops) or 4
        uint32_t divisor;    // 0 when the latch holds 0
        uint32_t baud() const;
    };
    Frame frame() const;

    // Test switch: a part that raises the transmitter-empty interrupt on
    // enabling it only once after each character written, as some clones
    // do; drivers must then poll for THRE.
    void set_thre_once(bool on) { thre_once_ = on; }

private:
    uint8_t read_reg(unsigned reg);
    void write_reg(unsigned reg, uint8_t v);

    uint8_t iir() const;
    uint8_t lsr() const;
    unsigned rx_capacity() const { return fifo_enabled() ? 16 : 1; }
    unsigned tx_capacity() const { return fifo_enabled() ? 16 : 1; }
    bool fifo_enabled() const { return fcr_ & 0x01; }
    unsigned rx_trigger() const;
    bool loopback() const { return mcr_ & 0x10; }

    void start_shift();
    void shift_done();
    void flush_tx();
    void emit(uint8_t c);
    void receive(SerialRx rx);
    void rx_top_changed();
    void rx_poll();
    void arm_rx_poll(Tick delay);
    void touch_rx();
    void update_msr();
    void update_irq();

    BoardServices &board_;
    IrqSink &irq_;
    unsigned source_;
    char name_[8];
    std::unique_ptr<SerialBackend> backend_;

    uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, fcr_ = 0;
    uint8_t dll_ = 0, dlm_ = 0;
    uint8_t lsr_errors_ = 0;  // OE, PE, FE, BI until LSR is read
    uint8_t msr_ = 0;         // line inputs in bits 4-7, deltas in bits 0-3
    bool thre_pending_ = false;
    bool timeout_pending_ = false;
    bool irq_level_ = false;
    bool thre_once_ = false;
    bool thre_armed_ = true;  // with thre_once_: a THR write since the last raise

    std::deque<SerialRx> rx_;
    std::deque<uint8_t> tx_;
    bool shifting_ = false;
    uint8_t shift_char_ = 0;
    EventId shift_event_ = kNoEvent;
    EventId rx_event_ = kNoEvent;
    EventId timeout_event_ = kNoEvent;
    EventId break_event_ = kNoEvent;
};

} // namespace sim
