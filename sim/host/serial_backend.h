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

protected:
    void notify_input()
    {
        if (notify_)
            notify_();
    }

private:
    std::function<void()> notify_;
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

private:
    friend class CaptureBackend;
    void notify_port();

    mutable std::mutex lock_;
    std::string out_;
    std::deque<SerialRx> in_;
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
