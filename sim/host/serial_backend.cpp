/*
 * Implements the host-side ends of the simulated serial ports. Each variant of SerialBackend takes
 * the port's output bytes through write() and hands over input one byte at a time through read().
 * The variants are a test capture buffer, nothing, an output file, the terminal, a pseudo-terminal
 * and a Unix socket. make_serial_backend picks the variant from a SerialSpec, which
 * parse_serial_spec builds from a command-line word. SerialCapture and CaptureBackend share one
 * set of buffers and modem bits under the capture's mutex, and the backend registers itself as the
 * capture's port_ while it exists.
 */
#include "host/serial_backend.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

namespace sim {

// ------------------------------------------------------------------ capture

std::string SerialCapture::output() const
{
    std::lock_guard<std::mutex> g(lock_);
    return out_;
}

void SerialCapture::clear_output()
{
    std::lock_guard<std::mutex> g(lock_);
    out_.clear();
}

void SerialCapture::feed(const std::string &text)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        for (char c : text)
            in_.push_back(SerialRx{static_cast<uint8_t>(c), 0});
    }
    notify_port();
}

void SerialCapture::feed_error(uint8_t ch, uint8_t errors)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        in_.push_back(SerialRx{ch, errors});
    }
    notify_port();
}

void SerialCapture::feed_framed(const std::string &text, uint8_t lcr)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        for (char c : text)
            in_.push_back(SerialRx{static_cast<uint8_t>(c), 0, static_cast<uint8_t>(0x80 | (lcr & 0x3f))});
    }
    notify_port();
}

bool SerialCapture::rts() const
{
    std::lock_guard<std::mutex> g(lock_);
    // Bit 0x02 of the port's last modem-control write is RTS and bit 0x01 is DTR; CaptureBackend
    // stores those writes in outputs_.
    return outputs_ & 0x02;
}

bool SerialCapture::dtr() const
{
    std::lock_guard<std::mutex> g(lock_);
    return outputs_ & 0x01;
}

void SerialCapture::set_obey_rts(bool on)
{
    {
        std::lock_guard<std::mutex> g(lock_);
        obey_rts_ = on;
    }
    // The port is woken because turning RTS obedience off can release input that was being held
    // back.
    notify_port();
}

size_t SerialCapture::pending() const
{
    std::lock_guard<std::mutex> g(lock_);
    return in_.size();
}

class CaptureBackend final : public SerialBackend {
public:
    explicit CaptureBackend(std::shared_ptr<SerialCapture> cap) : cap_(std::move(cap))
    {
        std::lock_guard<std::mutex> g(cap_->lock_);
        // Registration lets feed(), set_obey_rts() and set_input_line() reach the live port. The
        // destructor clears the pointer under the same lock, so the capture never keeps a dangling
        // port.
        cap_->port_ = this;
    }
    ~CaptureBackend() override
    {
        std::lock_guard<std::mutex> g(cap_->lock_);
        cap_->port_ = nullptr;
    }
    void write(const uint8_t *data, size_t len) override
    {
        std::lock_guard<std::mutex> g(cap_->lock_);
        cap_->out_.append(reinterpret_cast<const char *>(data), len);
    }
    bool read(SerialRx *rx) override
    {
        std::lock_guard<std::mutex> g(cap_->lock_);
        // While RTS obedience is on and RTS is low, input stays queued in in_ instead of being
        // dropped.
        if (cap_->in_.empty() || (cap_->obey_rts_ && !(cap_->outputs_ & 0x02)))
            return false;
        *rx = cap_->in_.front();
        cap_->in_.pop_front();
        return true;
    }
    uint8_t modem_inputs() const override
    {
        std::lock_guard<std::mutex> g(cap_->lock_);
        return cap_->inputs_;
    }
    void modem_outputs(uint8_t mcr) override
    {
        bool resume;
        {
            std::lock_guard<std::mutex> g(cap_->lock_);
            // Wakes only on a low-to-high RTS change with input waiting; any other MCR write just
            // records the new bits.
            resume = cap_->obey_rts_ && !(cap_->outputs_ & 0x02) && (mcr & 0x02) && !cap_->in_.empty();
            cap_->outputs_ = mcr;
        }
        // The peer held its input back for RTS; now the port may take it.
        if (resume)
            notify_input();
    }
    void wake() { notify_input(); }
    void lines_changed() { notify_lines(); }

private:
    std::shared_ptr<SerialCapture> cap_;
};

void SerialCapture::set_input_line(uint8_t bit, bool on)
{
    SerialBackend *port;
    {
        std::lock_guard<std::mutex> g(lock_);
        inputs_ = on ? (inputs_ | bit) : (inputs_ & ~bit);
        // The port pointer is copied under the lock and used after it is released, as in
        // notify_port().
        port = port_;
    }
    // As with input: changed from the simulation's own thread.
    if (port)
        static_cast<CaptureBackend *>(port)->lines_changed();
}

void SerialCapture::notify_port()
{
    SerialBackend *port;
    {
        std::lock_guard<std::mutex> g(lock_);
        port = port_;
    }
    // Input is fed from the simulation's own thread (before a run or from a
    // scheduled event), so the port may be told at once.
    if (port)
        static_cast<CaptureBackend *>(port)->wake();
}

// ------------------------------------------------------------------ none

namespace {

class NullBackend final : public SerialBackend {
public:
    void write(const uint8_t *, size_t) override {}
    bool read(SerialRx *) override { return false; }
};

// Writes until the descriptor takes no more: a file takes it all, while on a
// non-blocking descriptor a reader that does not keep up loses output rather
// than stopping the board.
void write_until_refused(int fd, const uint8_t *data, size_t len)
{
    while (len > 0) {
        // A short write advances the pointer and retries the rest. A refusal such as EAGAIN or a
        // zero return drops whatever remains.
        ssize_t n = ::write(fd, data, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        len -= static_cast<size_t>(n);
    }
}

// ------------------------------------------------------------------ file

class FileBackend final : public SerialBackend {
public:
    explicit FileBackend(int fd) : fd_(fd) {}
    ~FileBackend() override { close(fd_); }
    void write(const uint8_t *data, size_t len) override { write_until_refused(fd_, data, len); }
    bool read(SerialRx *) override { return false; }

private:
    int fd_;
};

// Reads one byte from a non-blocking descriptor; false when none is waiting
// or the other end has gone.
bool read_byte(int fd, uint8_t *c, bool *gone)
{
    for (;;) {
        ssize_t n = ::read(fd, c, 1);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN or EWOULDBLOCK only means nothing is waiting; end of file or any other error
        // marks the peer as gone.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            *gone = true;
        return false;
    }
}

void set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// ------------------------------------------------------------------ stdio

// The terminal's settings before the board took it over, restored however
// the simulator ends.
struct termios g_saved_tty;
bool g_tty_raw = false;

void restore_tty()
{
    if (g_tty_raw) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved_tty);
        g_tty_raw = false;
    }
}

class StdioBackend final : public SerialBackend {
public:
    StdioBackend(BoardServices &board, unsigned port) : board_(board), port_(port)
    {
        // The terminal is put in raw mode only once per process. A second stdio port finds
        // g_tty_raw set and keeps the settings saved first, and restore_tty is registered with
        // atexit only then.
        if (isatty(STDIN_FILENO) && !g_tty_raw && tcgetattr(STDIN_FILENO, &g_saved_tty) == 0) {
            struct termios raw = g_saved_tty;
            cfmakeraw(&raw);
            if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0) {
                g_tty_raw = true;
                std::atexit(restore_tty);
            }
        }
        // The original stdin flags are kept so the destructor can undo O_NONBLOCK even when stdin
        // is not a terminal.
        in_flags_ = fcntl(STDIN_FILENO, F_GETFL);
        if (in_flags_ >= 0)
            fcntl(STDIN_FILENO, F_SETFL, in_flags_ | O_NONBLOCK);
    }
    ~StdioBackend() override
    {
        if (in_flags_ >= 0)
            fcntl(STDIN_FILENO, F_SETFL, in_flags_);
        restore_tty();
    }
    void write(const uint8_t *data, size_t len) override
    {
        // Blocking on a full terminal is acceptable: the user is watching.
        while (len > 0) {
            ssize_t n = ::write(STDOUT_FILENO, data, len);
            if (n < 0 && errno == EINTR)
                continue;
            // On EAGAIN it waits up to 100 ms for the descriptor to become writable and retries,
            // rather than dropping output as write_until_refused does.
            if (n < 0 && errno == EAGAIN) {
                struct pollfd p = {STDOUT_FILENO, POLLOUT, 0};
                poll(&p, 1, 100);
                continue;
            }
            if (n <= 0)
                return;
            data += n;
            len -= static_cast<size_t>(n);
        }
    }
    bool read(SerialRx *rx) override
    {
        uint8_t c;
        // eof_ is sticky. Once stdin ends no further reads are tried, and interactive() reports
        // false from then on.
        while (!eof_ && read_byte(STDIN_FILENO, &c, &eof_)) {
            // Ctrl-A is the escape: Ctrl-A x stops the board, Ctrl-A Ctrl-A
            // sends one Ctrl-A; anything else after it is dropped.
            if (escape_) {
                escape_ = false;
                if (c == 'x' || c == 'X') {
                    // The terminal is restored before the stop is requested, so the user's shell
                    // is usable at once.
                    restore_tty();
                    board_.request_stop(StopReason::PowerOff, 0,
                                        "ttyS" + std::to_string(port_) + ": stopped from the console");
                    return false;
                }
                if (c != 0x01)
                    continue;
            } else if (c == 0x01) {
                escape_ = true;
                continue;
            }
            *rx = SerialRx{c, 0};
            return true;
        }
        return false;
    }
    bool interactive() const override { return !eof_; }

private:
    BoardServices &board_;
    unsigned port_;
    int in_flags_ = -1;
    bool escape_ = false;
    bool eof_ = false;
};

// ------------------------------------------------------------------ pty

class PtyBackend final : public SerialBackend {
public:
    PtyBackend(int master, int slave) : master_(master), slave_(slave) {}
    ~PtyBackend() override
    {
        close(slave_);
        close(master_);
    }
    void write(const uint8_t *data, size_t len) override { write_until_refused(master_, data, len); }
    bool read(SerialRx *rx) override
    {
        uint8_t c;
        bool gone = false;
        // A hang-up reported through gone is ignored here; with the slave held open by this
        // backend it is not expected between clients.
        if (!read_byte(master_, &c, &gone))
            return false;
        *rx = SerialRx{c, 0};
        return true;
    }
    bool interactive() const override { return true; }

private:
    int master_;
    int slave_;  // kept open so the master reads no hang-up between clients
};

std::unique_ptr<SerialBackend> open_pty(unsigned port, BoardServices &board, std::string *error)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
        if (m >= 0)
            close(m);
        return nullptr;
    }
    const char *name = ptsname(m);
    int s = name ? open(name, O_RDWR | O_NOCTTY) : -1;
    if (s < 0) {
        *error = std::string("cannot open the pseudo-terminal's slave: ") + strerror(errno);
        close(m);
        return nullptr;
    }
    struct termios t;
    if (tcgetattr(s, &t) == 0) {
        // The slave is put in raw mode so bytes pass through unchanged in both directions.
        cfmakeraw(&t);
        tcsetattr(s, TCSANOW, &t);
    }
    // The master is made non-blocking so read_byte and write_until_refused never stall the board.
    set_nonblocking(m);
    board.log("ttyS" + std::to_string(port) + ": pseudo-terminal " + name);
    return std::make_unique<PtyBackend>(m, s);
}

// ------------------------------------------------------------------ unix

class UnixBackend final : public SerialBackend {
public:
    UnixBackend(int listener, std::string path, BoardServices &board, unsigned port)
        : listener_(listener), path_(std::move(path)), board_(board), port_(port) {}
    ~UnixBackend() override
    {
        if (client_ >= 0)
            close(client_);
        close(listener_);
        // The socket file is removed so a later run can bind the same path.
        unlink(path_.c_str());
    }
    void write(const uint8_t *data, size_t len) override
    {
        // Clients are accepted lazily, on each write or read, rather than by a thread; output
        // written while no client is connected is lost.
        accept_client();
        if (client_ >= 0)
            write_until_refused(client_, data, len);
    }
    bool read(SerialRx *rx) override
    {
        accept_client();
        if (client_ < 0)
            return false;
        uint8_t c;
        bool gone = false;
        if (read_byte(client_, &c, &gone)) {
            *rx = SerialRx{c, 0};
            return true;
        }
        // A client that has gone is closed so the next accept_client() can take one waiting in the
        // backlog.
        if (gone) {
            close(client_);
            client_ = -1;
        }
        return false;
    }
    bool interactive() const override { return true; }

private:
    // One client at a time; a later one waits in the backlog until the
    // current one goes.
    void accept_client()
    {
        if (client_ >= 0)
            return;
        // The listener is non-blocking, so when no client is waiting accept fails at once and the
        // call returns.
        int c = accept(listener_, nullptr, nullptr);
        if (c < 0)
            return;
        set_nonblocking(c);
        client_ = c;
        board_.log("ttyS" + std::to_string(port_) + ": client connected on " + path_);
    }

    int listener_;
    int client_ = -1;
    std::string path_;
    BoardServices &board_;
    unsigned port_;
};

std::unique_ptr<SerialBackend> open_unix(const std::string &path, unsigned port, BoardServices &board,
                                         std::string *error)
{
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    // The path must leave room for its terminating NUL in sun_path, hence >= rather than >.
    if (path.empty() || path.size() >= sizeof(a.sun_path)) {
        *error = "unix socket path is empty or too long: " + path;
        return nullptr;
    }
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s < 0) {
        *error = std::string("socket: ") + strerror(errno);
        return nullptr;
    }
    // Any file already at the path is removed first, since bind fails on an existing socket file
    // such as one left by an earlier run.
    unlink(path.c_str());
    // A backlog of 1 matches serving one client at a time.
    if (bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(s, 1) != 0) {
        *error = "cannot listen on " + path + ": " + strerror(errno);
        close(s);
        return nullptr;
    }
    set_nonblocking(s);
    board.log("ttyS" + std::to_string(port) + ": listening on " + path);
    return std::make_unique<UnixBackend>(s, path, board, port);
}

} // namespace

std::unique_ptr<SerialBackend> make_serial_backend(const SerialSpec &spec, unsigned port,
                                                   BoardServices &board, std::string *error)
{
    switch (spec.kind) {
    case SerialSpec::Kind::None:
        return std::make_unique<NullBackend>();
    case SerialSpec::Kind::Stdio:
        return std::make_unique<StdioBackend>(board, port);
    case SerialSpec::Kind::Pty:
        return open_pty(port, board, error);
    case SerialSpec::Kind::File: {
        // The output file is truncated each run, and O_CLOEXEC keeps it out of child processes.
        int fd = open(spec.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            *error = "cannot open " + spec.path + ": " + strerror(errno);
            return nullptr;
        }
        return std::make_unique<FileBackend>(fd);
    }
    case SerialSpec::Kind::Unix:
        return open_unix(spec.path, port, board, error);
    case SerialSpec::Kind::Capture:
        // A Capture spec is only built in code, never by parse_serial_spec, and must come with its
        // buffer.
        if (!spec.capture) {
            *error = "capture back end without a capture buffer";
            return nullptr;
        }
        return std::make_unique<CaptureBackend>(spec.capture);
    }
    *error = "unknown serial back end";
    return nullptr;
}

bool parse_serial_spec(const std::string &text, SerialSpec *spec)
{
    SerialSpec s;
    if (text == "none") {
        s.kind = SerialSpec::Kind::None;
    } else if (text == "stdio") {
        s.kind = SerialSpec::Kind::Stdio;
    } else if (text == "pty") {
        s.kind = SerialSpec::Kind::Pty;
    } else if (text.rfind("file:", 0) == 0 && text.size() > 5) {
        s.kind = SerialSpec::Kind::File;
        s.path = text.substr(5);
    } else if (text.rfind("unix:", 0) == 0 && text.size() > 5) {
        s.kind = SerialSpec::Kind::Unix;
        s.path = text.substr(5);
    } else {
        return false;
    }
    *spec = s;
    return true;
}

} // namespace sim
