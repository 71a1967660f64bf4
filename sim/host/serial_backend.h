#pragma once
// Host ends of the board's serial ports.  A back end takes the bytes a UART
// sends and offers the bytes the host types; it never blocks the simulation.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/config.h"
#include "core/device.h"

namespace sim {

// One received character and the line errors it arrived with (16550 LSR
// bits: 0x02 overrun is the UART's own business, 0x04 parity, 0x08 framing,
// 0x10 break).
struct SerialRx {
    uint8_t ch = 0;
    uint8_t errors = 0;
    // Nonzero: `ch` was sent with this framing (16550 LCR bits 0-5, with
    // 0x80 set), and the receiver samples it with its own, so a sender and a
    // receiver that disagree see the parity and framing errors they would on
    // a real line.  0x02 in `errors` says a character was lost before this one.
    uint8_t frame = 0;
};

class SerialBackend {
public:
    virtual ~SerialBackend() = default;
    virtual void write(const uint8_t *data, size_t len) = 0;
    // The next input character, if one is waiting.
    virtual bool read(SerialRx *rx) = 0;
    // Input may arrive at any moment (a terminal, a socket), so the UART has
    // to keep looking; otherwise it looks only after notify_input.
    virtual bool interactive() const { return false; }
    // Called by a back end whose input was fed from the simulation's side.
    void set_input_notify(std::function<void()> fn) { notify_ = std::move(fn); }

    // The modem lines the far end drives, as the high nibble of the 16550
    // MSR (0x10 CTS, 0x20 DSR, 0x40 RI, 0x80 DCD); by default a peer that is
    // always there and always ready.
    virtual uint8_t modem_inputs() const { return 0xb0; }
    // The lines the UART drives (its MCR: 0x01 DTR, 0x02 RTS), each time they are written.
    virtual void modem_outputs(uint8_t mcr) { (void)mcr; }
    void set_lines_notify(std::function<void()> fn) { lines_notify_ = std::move(fn); }

protected:
    void notify_input()
    {
        if (notify_)
            notify_();
    }
    void notify_lines()
    {
        if (lines_notify_)
            lines_notify_();
    }

private:
    std::function<void()> notify_;
    std::function<void()> lines_notify_;
};

// The in-memory back end of tests and harnesses: what the board sent, and
// input fed to it.  Shared between the harness and the port.
class SerialCapture {
public:
    std::string output() const;
    void clear_output();
    // Queues input; the port takes it at its own line rate.
    void feed(const std::string &text);
    void feed_error(uint8_t ch, uint8_t errors);
    // Queues input sent with the framing of 16550 LCR bits `lcr` (word
    // length, stop bits, parity), whatever the port itself is set to.
    void feed_framed(const std::string &text, uint8_t lcr);

    // The host end's modem lines: what it drives, what it sees the port drive.
    void set_cts(bool on) { set_input_line(0x10, on); }
    void set_dcd(bool on) { set_input_line(0x80, on); }
    bool rts() const;
    bool dtr() const;
    // A peer with hardware flow control: it sends nothing while RTS is down.
    void set_obey_rts(bool on);
    // Input fed but not yet taken by the port.
    size_t pending() const;

private:
    friend class CaptureBackend;
    void notify_port();
    void set_input_line(uint8_t bit, bool on);

    mutable std::mutex lock_;
    std::string out_;
    std::deque<SerialRx> in_;
    uint8_t inputs_ = 0xb0;
    uint8_t outputs_ = 0;
    bool obey_rts_ = false;
    SerialBackend *port_ = nullptr;
};

// Builds the back end a SerialSpec names.  On failure returns null and says
// why in *error.  `port` is 0..2 (ttyS0..ttyS2), for messages.
std::unique_ptr<SerialBackend> make_serial_backend(const SerialSpec &spec, unsigned port,
                                                   BoardServices &board, std::string *error);

// Parses the command-line form of a serial port: "none", "stdio", "pty",
// "file:PATH", "unix:PATH".  False for anything else.
bool parse_serial_spec(const std::string &text, SerialSpec *spec);

} // namespace sim
