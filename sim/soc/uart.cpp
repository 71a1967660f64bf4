#include "soc/uart.h"

#include <cstdio>

#include "soc/board_values.h"

namespace sim {

namespace {

enum : unsigned { RBR = 0, IER = 1, IIR = 2, LCR = 3, MCR = 4, LSR = 5, MSR = 6, SCR = 7 };

constexpr uint8_t IER_RDI = 0x01, IER_THRI = 0x02, IER_RLSI = 0x04, IER_MSI = 0x08;
constexpr uint8_t LSR_DR = 0x01, LSR_OE = 0x02, LSR_PE = 0x04, LSR_FE = 0x08, LSR_BI = 0x10,
                  LSR_THRE = 0x20, LSR_TEMT = 0x40, LSR_FIFOE = 0x80;
constexpr uint8_t LSR_ERRORS = LSR_OE | LSR_PE | LSR_FE | LSR_BI;
constexpr uint8_t LCR_SBC = 0x40, LCR_DLAB = 0x80;

// The UART's input clock divides the CPU clock exactly.
constexpr uint64_t kCyclesPerUartClock = kCpuHz / board::kUartClockHz;
static_assert(kCpuHz % board::kUartClockHz == 0);

// The parity bit a sender with line control `lcr` appends to `data`.
unsigned parity_bit(unsigned data, uint8_t lcr)
{
    if (lcr & 0x20)  // stick parity: even-select forces a 0, else a 1
        return (lcr & 0x10) ? 0 : 1;
    unsigned odd_ones = __builtin_popcount(data) & 1;
    return (lcr & 0x10) ? odd_ones : !odd_ones;
}

// What a receiver set to `lcr` samples from a character that the far end
// sent with `sender`: the data bits it takes, the parity bit where it
// expects one and the first stop bit, anything past the sender's frame
// being the idle line (marks).
SerialRx sample_frame(uint8_t ch, uint8_t sender, uint8_t lcr)
{
    unsigned sw = 5 + (sender & 3);
    unsigned data = ch & ((1u << sw) - 1);
    uint32_t line = data;
    unsigned n = sw;
    if (sender & 0x08)
        line |= parity_bit(data, sender) << n++;
    line |= 1u << n;  // stop; the idle line after it is all marks
    auto bit = [&](unsigned i) { return i > n ? 1u : (line >> i) & 1; };

    unsigned rw = 5 + (lcr & 3);
    unsigned v = 0;
    unsigned i = 0;
    for (; i < rw; i++)
        v |= bit(i) << i;
    SerialRx rx{static_cast<uint8_t>(v), 0, 0};
    if ((lcr & 0x08) && bit(i++) != parity_bit(v, lcr))
        rx.errors |= LSR_PE;
    if (!bit(i))
        rx.errors |= LSR_FE;
    return rx;
}

} // namespace

uint32_t Uart16550::Frame::baud() const
{
    return divisor ? static_cast<uint32_t>(board::kUartClockHz / 16 / divisor) : 0;
}

Uart16550::Frame Uart16550::frame() const
{
    Frame f;
    f.data_bits = 5 + (lcr_ & 3);
    static constexpr char kParity[4] = {'O', 'E', 'M', 'S'};
    f.parity = (lcr_ & 0x08) ? kParity[(lcr_ >> 4) & 3] : 'N';
    f.stop_half_bits = (lcr_ & 0x04) ? (f.data_bits == 5 ? 3 : 4) : 2;
    f.divisor = dll_ | (dlm_ << 8);
    return f;
}

Uart16550::Uart16550(BoardServices &board, IrqSink &irq, unsigned source, unsigned index,
                     std::unique_ptr<SerialBackend> backend)
    : board_(board), irq_(irq), source_(source), backend_(std::move(backend))
{
    snprintf(name_, sizeof(name_), "ttyS%u", index);
    backend_->set_input_notify([this] {
        if (rx_event_ == kNoEvent)
            arm_rx_poll(0);
    });
    backend_->set_lines_notify([this] {
        update_msr();
        update_irq();
    });
    reset();
}

Uart16550::~Uart16550()
{
    backend_->set_input_notify(nullptr);
    backend_->set_lines_notify(nullptr);
}

uint32_t Uart16550::window() const
{
    return board::kUartWindow;
}

void Uart16550::reset()
{
    for (EventId *e : {&shift_event_, &rx_event_, &timeout_event_, &break_event_}) {
        if (*e != kNoEvent)
            board_.cancel(*e);
        *e = kNoEvent;
    }
    ier_ = lcr_ = mcr_ = scr_ = fcr_ = 0;
    dll_ = dlm_ = 0;
    lsr_errors_ = 0;
    thre_pending_ = timeout_pending_ = false;
    thre_armed_ = true;
    rx_.clear();
    tx_.clear();
    shifting_ = false;
    msr_ = 0;
    update_msr();
    msr_ &= 0xf0;  // no deltas out of reset
    backend_->modem_outputs(mcr_);
    arm_rx_poll(0);
    update_irq();
}

void Uart16550::firmware_setup(uint32_t divisor, uint8_t lcr)
{
    dll_ = divisor & 0xff;
    dlm_ = (divisor >> 8) & 0xff;
    lcr_ = lcr & ~LCR_DLAB;
    mcr_ = 0x03;
    backend_->modem_outputs(mcr_);
    update_msr();
    msr_ &= 0xf0;
}

Tick Uart16550::char_time() const
{
    uint32_t div = dll_ | (dlm_ << 8);
    if (div == 0)
        div = 0x10000;
    unsigned word = 5 + (lcr_ & 3);
    // In half bits: start, data, parity, then 1, 1.5 (5-bit words) or 2 stops.
    unsigned half_bits = 2 * (1 + word + ((lcr_ & 0x08) ? 1 : 0));
    half_bits += (lcr_ & 0x04) ? (word == 5 ? 3 : 4) : 2;
    return static_cast<Tick>(half_bits) * 8 * div * kCyclesPerUartClock;
}

unsigned Uart16550::rx_trigger() const
{
    static constexpr unsigned kTrigger[4] = {1, 4, 8, 14};
    return fifo_enabled() ? kTrigger[fcr_ >> 6] : 1;
}

uint32_t Uart16550::read(uint32_t offset, unsigned size)
{
    (void)size;
    if (offset % 4)
        return 0;
    return read_reg(offset / 4);
}

void Uart16550::write(uint32_t offset, uint32_t value, unsigned size)
{
    (void)size;
    if (offset % 4)
        return;
    write_reg(offset / 4, value & 0xff);
}

uint8_t Uart16550::iir() const
{
    uint8_t fifo = fifo_enabled() ? 0xc0 : 0x00;
    uint8_t id = 0x01;
    if ((ier_ & IER_RLSI) && (lsr_errors_ & LSR_ERRORS))
        id = 0x06;
    else if ((ier_ & IER_RDI) && rx_.size() >= rx_trigger())
        id = 0x04;
    else if ((ier_ & IER_RDI) && timeout_pending_)
        id = 0x0c;
    else if ((ier_ & IER_THRI) && thre_pending_)
        id = 0x02;
    else if ((ier_ & IER_MSI) && (msr_ & 0x0f))
        id = 0x00;
    return fifo | id;
}

uint8_t Uart16550::lsr() const
{
    uint8_t v = lsr_errors_;
    if (!rx_.empty())
        v |= LSR_DR;
    if (tx_.empty())
        v |= LSR_THRE;
    if (tx_.empty() && !shifting_)
        v |= LSR_TEMT;
    if (fifo_enabled()) {
        for (const SerialRx &r : rx_) {
            if (r.errors & (LSR_PE | LSR_FE | LSR_BI)) {
                v |= LSR_FIFOE;
                break;
            }
        }
    }
    return v;
}

uint8_t Uart16550::read_reg(unsigned reg)
{
    uint8_t v = 0;
    switch (reg) {
    case RBR:
        if (lcr_ & LCR_DLAB)
            return dll_;
        if (!rx_.empty()) {
            v = rx_.front().ch;
            rx_.pop_front();
            rx_top_changed();
        }
        timeout_pending_ = false;
        touch_rx();
        break;
    case IER:
        return (lcr_ & LCR_DLAB) ? dlm_ : ier_;
    case IIR:
        v = iir();
        // Reporting the transmitter-empty interrupt is what acknowledges it.
        if ((v & 0x0f) == 0x02)
            thre_pending_ = false;
        break;
    case LCR:
        return lcr_;
    case MCR:
        return mcr_;
    case LSR:
        v = lsr();
        lsr_errors_ = 0;
        break;
    case MSR:
        v = msr_;
        msr_ &= 0xf0;
        break;
    case SCR:
        return scr_;
    default:
        return 0;
    }
    update_irq();
    return v;
}

void Uart16550::write_reg(unsigned reg, uint8_t v)
{
    switch (reg) {
    case RBR:  // THR
        if (lcr_ & LCR_DLAB) {
            dll_ = v;
            break;
        }
        thre_pending_ = false;
        thre_armed_ = true;
        // A full transmit FIFO drops what is written to it, as the hardware
        // does; drivers wait for THRE.
        if (tx_.size() < tx_capacity())
            tx_.push_back(v);
        if (!shifting_)
            start_shift();
        break;
    case IER:
        if (lcr_ & LCR_DLAB) {
            dlm_ = v;
            break;
        }
        // Enabling the transmit interrupt while the holding register is
        // empty raises it again, every time.
        if ((v & IER_THRI) && !(ier_ & IER_THRI) && tx_.empty() && (!thre_once_ || thre_armed_)) {
            thre_pending_ = true;
            thre_armed_ = false;
        }
        ier_ = v & 0x0f;
        break;
    case IIR: {  // FCR
        bool was = fifo_enabled();
        fcr_ = v & 0xc9;
        if (was != fifo_enabled() || (v & 0x02)) {
            rx_.clear();
            timeout_pending_ = false;
        }
        if (was != fifo_enabled() || (v & 0x04))
            tx_.clear();
        break;
    }
    case LCR: {
        bool brk = !(lcr_ & LCR_SBC) && (v & LCR_SBC);
        lcr_ = v;
        // In loop-back the receiver sees the break it sends.
        if (brk && loopback() && break_event_ == kNoEvent) {
            break_event_ = board_.schedule(board_.now() + char_time(), [this] {
                break_event_ = kNoEvent;
                receive(SerialRx{0, LSR_BI | LSR_FE});
                update_irq();
            });
        }
        break;
    }
    case MCR: {
        bool was_loop = loopback();
        mcr_ = v & 0x1f;
        // In loop-back the outputs go to the UART's own inputs, not the wire.
        backend_->modem_outputs(loopback() ? 0 : mcr_);
        update_msr();
        // Host input that waited out the loop-back comes in now.
        if (was_loop && !loopback() && rx_event_ == kNoEvent)
            arm_rx_poll(0);
        break;
    }
    case LSR:
    case MSR:
        break;  // read-only
    case SCR:
        scr_ = v;
        break;
    default:
        break;
    }
    update_irq();
}

void Uart16550::start_shift()
{
    if (tx_.empty()) {
        shifting_ = false;
        return;
    }
    shifting_ = true;
    shift_char_ = tx_.front();
    tx_.pop_front();
    if (tx_.empty())
        thre_pending_ = true;
    shift_event_ = board_.schedule(board_.now() + char_time(), [this] {
        shift_event_ = kNoEvent;
        shift_done();
        update_irq();
    });
}

void Uart16550::shift_done()
{
    emit(shift_char_);
    shifting_ = false;
    start_shift();
}

void Uart16550::emit(uint8_t c)
{
    if (loopback())
        receive(SerialRx{c, 0});
    else
        backend_->write(&c, 1);
}

void Uart16550::board_stopped()
{
    flush_tx();
    update_irq();
}

void Uart16550::flush_tx()
{
    if (shift_event_ != kNoEvent) {
        board_.cancel(shift_event_);
        shift_event_ = kNoEvent;
    }
    if (shifting_)
        emit(shift_char_);
    while (!tx_.empty()) {
        emit(tx_.front());
        tx_.pop_front();
    }
    shifting_ = false;
    thre_pending_ = true;
}

void Uart16550::host_write(const uint8_t *data, size_t len)
{
    flush_tx();
    backend_->write(data, len);
    update_irq();
}

void Uart16550::receive(SerialRx rx)
{
    if (rx.frame) {
        SerialRx seen = sample_frame(rx.ch, rx.frame, lcr_);
        seen.errors |= rx.errors & LSR_OE;
        rx = seen;
    }
    // The far end's own record of a character lost before this one.
    if (rx.errors & LSR_OE) {
        lsr_errors_ |= LSR_OE;
        rx.errors &= ~LSR_OE;
    }
    if (rx_.size() >= rx_capacity()) {
        lsr_errors_ |= LSR_OE;
        // Without FIFOs the new character overwrites the holding register;
        // with them it is lost in the shift register.
        if (!fifo_enabled()) {
            rx_.back() = rx;
            lsr_errors_ |= rx.errors & (LSR_PE | LSR_FE | LSR_BI);
        }
    } else {
        rx_.push_back(rx);
        if (rx_.size() == 1)
            rx_top_changed();
    }
    touch_rx();
}

// The error bits of LSR belong to the character at the top of the FIFO.
void Uart16550::rx_top_changed()
{
    if (!rx_.empty())
        lsr_errors_ |= rx_.front().errors & (LSR_PE | LSR_FE | LSR_BI);
}

// Any receiver activity restarts the four-character time-out.
void Uart16550::touch_rx()
{
    if (timeout_event_ != kNoEvent) {
        board_.cancel(timeout_event_);
        timeout_event_ = kNoEvent;
    }
    if (!fifo_enabled() || rx_.empty())
        return;
    timeout_event_ = board_.schedule(board_.now() + 4 * char_time(), [this] {
        timeout_event_ = kNoEvent;
        if (!rx_.empty()) {
            timeout_pending_ = true;
            update_irq();
        }
    });
}

void Uart16550::arm_rx_poll(Tick delay)
{
    if (rx_event_ != kNoEvent)
        board_.cancel(rx_event_);
    rx_event_ = board_.schedule(board_.now() + delay, [this] {
        rx_event_ = kNoEvent;
        rx_poll();
    });
}

// Host input enters one character per character time, as it would on the line.
void Uart16550::rx_poll()
{
    SerialRx rx;
    if (!loopback() && backend_->read(&rx)) {
        receive(rx);
        update_irq();
        arm_rx_poll(char_time());
        return;
    }
    if (backend_->interactive())
        arm_rx_poll(kCpuHz / board::kSerialIdlePollHz);
}

void Uart16550::update_msr()
{
    uint8_t in;
    if (loopback()) {
        in = ((mcr_ & 0x02) ? 0x10 : 0) | ((mcr_ & 0x01) ? 0x20 : 0) | ((mcr_ & 0x04) ? 0x40 : 0) |
             ((mcr_ & 0x08) ? 0x80 : 0);
    } else {
        in = backend_->modem_inputs() & 0xf0;
    }
    uint8_t old = msr_ & 0xf0;
    uint8_t changed = old ^ in;
    uint8_t delta = msr_ & 0x0f;
    if (changed & 0x10)
        delta |= 0x01;
    if (changed & 0x20)
        delta |= 0x02;
    if ((old & 0x40) && !(in & 0x40))
        delta |= 0x04;
    if (changed & 0x80)
        delta |= 0x08;
    msr_ = in | delta;
}

void Uart16550::update_irq()
{
    bool level = (iir() & 0x01) == 0;
    if (level != irq_level_) {
        irq_level_ = level;
        irq_.set_source(source_, level);
    }
}

} // namespace sim
