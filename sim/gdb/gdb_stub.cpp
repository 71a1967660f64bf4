/*
 * Serves gdb's remote serial protocol over one loopback TCP connection for the board's two
 * hardware threads. listen binds the port; serve then blocks in accept and loops: it reads a
 * packet and answers it through handle. On a continue or step, it runs the board until it stops
 * and reports the stop as a signal or an exit. While the board runs, a poll hook lets a Ctrl-C
 * byte from gdb interrupt it and queues any other bytes for the next get_packet. gdb thread ids
 * are 1-based (1 is TP0, 2 is TP1); g_thread_ picks the thread for register and memory access, and
 * c_thread_ and step_thread_ the one to step.
 */
#include "gdb/gdb_stub.h"

#include "cpu/core.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace sim {

namespace {

// The register set gdb's MIPS support expects: the general registers, then
// status, lo, hi, badvaddr, cause, pc, the FPU (reads as zero: the core has
// none) and its two control registers.
constexpr unsigned kNumRegs = 72;

// Describes 72 registers by regnum, numbered exactly as read_register numbers them, so gdb's g
// packet layout and this description agree.
std::string target_xml()
{
    std::string x = "<?xml version=\"1.0\"?>\n<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
                    "<target version=\"1.0\">\n<architecture>mips:isa32r2</architecture>\n"
                    "<feature name=\"org.gnu.gdb.mips.cpu\">\n";
    for (unsigned i = 0; i < 32; i++)
        x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
    x += "<reg name=\"lo\" bitsize=\"32\" regnum=\"33\"/>\n<reg name=\"hi\" bitsize=\"32\" regnum=\"34\"/>\n"
         "<reg name=\"pc\" bitsize=\"32\" regnum=\"37\"/>\n</feature>\n"
         "<feature name=\"org.gnu.gdb.mips.cp0\">\n"
         "<reg name=\"status\" bitsize=\"32\" regnum=\"32\"/>\n"
         "<reg name=\"badvaddr\" bitsize=\"32\" regnum=\"35\"/>\n"
         "<reg name=\"cause\" bitsize=\"32\" regnum=\"36\"/>\n</feature>\n"
         "<feature name=\"org.gnu.gdb.mips.fpu\">\n";
    for (unsigned i = 0; i < 32; i++)
        x += "<reg name=\"f" + std::to_string(i) + "\" bitsize=\"32\" type=\"ieee_single\" regnum=\"" +
             std::to_string(38 + i) + "\"/>\n";
    x += "<reg name=\"fcsr\" bitsize=\"32\" group=\"float\" regnum=\"70\"/>\n"
         "<reg name=\"fir\" bitsize=\"32\" group=\"float\" regnum=\"71\"/>\n</feature>\n</target>\n";
    return x;
}

const char kHex[] = "0123456789abcdef";

// Lowest byte first: 0x12345678 becomes "78563412".
std::string hex_le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; i++) {
        uint8_t b = (uint8_t)(v >> (8 * i));
        s += kHex[b >> 4];
        s += kHex[b & 15];
    }
    return s;
}

int hexval(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reverses hex_le32, reading up to eight hex digits starting at at. Bytes past the end of s stay
// zero, so "7856" gives 0x5678.
uint32_t parse_le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4 && at + 2 * i + 1 < s.size(); i++)
        v |= (uint32_t)(hexval(s[at + 2 * i]) << 4 | hexval(s[at + 2 * i + 1])) << (8 * i);
    return v;
}

std::string hex_bytes(const void *p, size_t n)
{
    std::string s;
    const uint8_t *b = static_cast<const uint8_t *>(p);
    for (size_t i = 0; i < n; i++) {
        s += kHex[b[i] >> 4];
        s += kHex[b[i] & 15];
    }
    return s;
}

} // namespace

GdbStub::~GdbStub()
{
    if (fd_ >= 0)
        close(fd_);
    if (listen_fd_ >= 0)
        close(listen_fd_);
}

bool GdbStub::listen(const std::string &spec, std::string *error)
{
    // Only the form tcp::PORT is accepted, for example tcp::1234.
    if (spec.rfind("tcp::", 0) != 0) {
        *error = "-gdb wants tcp::PORT";
        return false;
    }
    const char *digits = spec.c_str() + 5;
    char *end;
    unsigned long port = std::strtoul(digits, &end, 10);
    // The port must start with a digit and have nothing after it, so '', '+5' and '12x' are all
    // refused.
    if (!std::isdigit((unsigned char)*digits) || *end || port > 65535) {
        *error = "-gdb wants tcp::PORT with PORT 0 to 65535, not '" + spec + "'";
        return false;
    }
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    // The socket is bound to the loopback address only.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, (sockaddr *)&a, sizeof(a)) != 0 || ::listen(listen_fd_, 1) != 0) {
        *error = "cannot listen on localhost:" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    socklen_t len = sizeof(a);
    // Port 0 lets the system choose, so getsockname reads back the port actually bound for the
    // message.
    getsockname(listen_fd_, (sockaddr *)&a, &len);
    port_ = ntohs(a.sin_port);
    std::fprintf(stderr, "karvo-sim: waiting for gdb on localhost:%u\n", port_);
    std::fflush(stderr);
    return true;
}

bool GdbStub::get_packet(std::string *out)
{
    // $body#cs, acknowledged with + unless no-ack mode is on.
    for (;;) {
        size_t dollar = pending_.find('$');
        if (dollar != std::string::npos) {
            size_t hash = pending_.find('#', dollar);
            // A packet is complete once both checksum digits after '#' have arrived. It is then
            // removed from pending_, together with anything before its '$'.
            if (hash != std::string::npos && hash + 2 < pending_.size()) {
                *out = pending_.substr(dollar + 1, hash - dollar - 1);
                pending_.erase(0, hash + 3);
                // In no-ack mode, set by QStartNoAckMode, nothing is sent back.
                if (!no_ack_)
                    (void)!write(fd_, "+", 1);
                return true;
            }
        } else {
            // A lone interrupt byte while stopped is harmless; acks are ignored.
            pending_.clear();
        }
        char buf[4096];
        // Blocks for more input; end of stream or a read error ends the session.
        ssize_t n = read(fd_, buf, sizeof(buf));
        if (n <= 0)
            return false;
        pending_.append(buf, (size_t)n);
    }
}

void GdbStub::put_packet(const std::string &body)
{
    uint8_t sum = 0;
    for (char c : body)
        sum += (uint8_t)c;
    // The checksum is the byte sum mod 256 as two lowercase hex digits: "OK" sums 0x4f + 0x4b =
    // 0x9a, giving "$OK#9a".
    std::string p = "$" + body + "#" + kHex[sum >> 4] + kHex[sum & 15];
    (void)!write(fd_, p.data(), p.size());
    // Acks come back as '+' in the input stream; get_packet skips them.
}

Cpu &GdbStub::thread(int tid)
{
    // Thread 2 is TP1. Any other id, including 0 and -1, falls to TP0.
    return board_.core().tp(tid == 2 ? 1 : 0);
}

uint32_t GdbStub::read_register(const Cpu &c, unsigned n) const
{
    if (n < 32)
        return c.gpr(n);
    switch (n) {
    // Numbers follow target_xml: 32 status, 33 lo, 34 hi, 35 badvaddr, 36 cause and 37 pc.
    case 32: return c.cp0(12, 0);
    case 33: return c.lo();
    case 34: return c.hi();
    case 35: return c.cp0(8, 0);
    case 36: return c.cp0(13, 0);
    case 37: return c.pc();
    }
    return 0;  // FPU registers and FIR: no FPU
}

// Writes to numbers 38 to 71 are ignored, matching their reading as zero.
void GdbStub::write_register(Cpu &c, unsigned n, uint32_t v)
{
    if (n < 32)
        c.set_gpr(n, v);
    else if (n == 32)
        c.set_cp0(12, 0, v);
    else if (n == 33)
        c.set_lo(v);
    else if (n == 34)
        c.set_hi(v);
    else if (n == 35)
        c.set_cp0(8, 0, v);
    else if (n == 36)
        c.set_cp0(13, 0, v);
    else if (n == 37)
        c.set_pc(v);
}

std::string GdbStub::read_registers(const Cpu &c) const
{
    std::string s;
    for (unsigned i = 0; i < kNumRegs; i++)
        s += hex_le32(read_register(c, i));
    return s;
}

std::string GdbStub::stop_reply(int signal, unsigned thread) const
{
    char buf[48];
    // Thread ids on the wire are 1-based, so index 1 is reported as thread:2. The signal is two
    // hex digits, for example "T05thread:1;".
    std::snprintf(buf, sizeof(buf), "T%02xthread:%x;", signal, thread + 1);
    return buf;
}

void GdbStub::poll_interrupt()
{
    char buf[256];
    // Called by the board while it runs; MSG_DONTWAIT keeps the check from stalling the
    // simulation.
    ssize_t n = recv(fd_, buf, sizeof(buf), MSG_DONTWAIT);
    if (n > 0) {
        // Every 0x03 byte interrupts the run. The other bytes are kept for get_packet with the
        // 0x03 bytes removed.
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] == 0x03)
                board_.interrupt_run();
        pending_.append(buf, (size_t)n);
        pending_.erase(std::remove(pending_.begin(), pending_.end(), (char)0x03), pending_.end());
    } else if (n == 0) {
        board_.interrupt_run();  // gdb went away
    }
}

std::string GdbStub::handle(const std::string &p, bool *resume, bool *done)
{
    if (p.empty())
        return "";
    char cmd = p[0];
    if (p.rfind("qSupported", 0) == 0)
        return "PacketSize=4000;qXfer:features:read+;QStartNoAckMode+;vContSupported+";
    if (p == "QStartNoAckMode") {
        no_ack_ = true;
        return "OK";
    }
    if (p.rfind("qXfer:features:read:target.xml:", 0) == 0) {
        // 31 is the length of the prefix, which leaves OFFSET,LENGTH in hex.
        size_t comma = p.find(',', 31);
        unsigned long off = std::strtoul(p.c_str() + 31, nullptr, 16);
        unsigned long len = std::strtoul(p.c_str() + comma + 1, nullptr, 16);
        std::string x = target_xml();
        if (off >= x.size())
            return "l";
        std::string part = x.substr(off, len);
        // A chunk that reaches the end is marked "l", others "m". Asking for 0x100 bytes at offset
        // 0 of a longer document gives "m" plus its first 256 characters.
        return (off + part.size() >= x.size() ? "l" : "m") + part;
    }
    if (p == "qfThreadInfo")
        return "m1,2";
    if (p == "qsThreadInfo")
        return "l";
    if (p == "qC")
        return "QC" + std::to_string(g_thread_ > 0 ? g_thread_ : 1);
    if (p == "qAttached")
        return "1";
    if (p.rfind("qThreadExtraInfo,", 0) == 0) {
        int tid = (int)std::strtol(p.c_str() + 17, nullptr, 16);
        const Cpu &c = thread(tid);
        std::string s = std::string(tid == 2 ? "TP1" : "TP0") +
                        (c.in_reset() ? " in reset" : c.waiting() ? " waiting" : "");
        // The extra-info text is returned hex-encoded.
        return hex_bytes(s.data(), s.size());
    }
    // qSymbol gets "OK", and qOffsets gets an empty reply.
    if (p.rfind("qSymbol", 0) == 0 || p.rfind("qOffsets", 0) == 0)
        return p[1] == 'S' ? "OK" : "";
    if (p == "vCont?")
        return "vCont;c;C;s;S";
    if (p == "?")
        return stop_reply(5, g_thread_ == 2 ? 1 : 0);
    switch (cmd) {
    case 'H': {
        // Hg sets g_thread_ and every other H letter sets c_thread_. The id follows the letter in
        // hex, and -1 is kept as given.
        int tid = (int)std::strtol(p.c_str() + 2, nullptr, 16);
        (p[1] == 'g' ? g_thread_ : c_thread_) = tid;
        return "OK";
    }
    case 'T': {
        int tid = (int)std::strtol(p.c_str() + 1, nullptr, 16);
        // Only threads 1 and 2 are reported alive.
        return tid == 1 || tid == 2 ? "OK" : "E01";
    }
    case 'g':
        return read_registers(thread(g_thread_));
    case 'G': {
        Cpu &c = thread(g_thread_);
        // Writes as many whole 8-digit registers as the packet holds, in register-number order.
        for (unsigned i = 0; i < kNumRegs && 1 + 8 * i + 8 <= p.size(); i++)
            write_register(c, i, parse_le32(p, 1 + 8 * i));
        return "OK";
    }
    case 'p':
        return hex_le32(read_register(thread(g_thread_), (unsigned)std::strtoul(p.c_str() + 1, nullptr, 16)));
    case 'P': {
        size_t eq = p.find('=');
        if (eq == std::string::npos)
            return "E01";
        write_register(thread(g_thread_), (unsigned)std::strtoul(p.c_str() + 1, nullptr, 16), parse_le32(p, eq + 1));
        return "OK";
    }
    case 'm': {
        size_t comma = p.find(',');
        uint32_t addr = (uint32_t)std::strtoul(p.c_str() + 1, nullptr, 16);
        size_t len = std::strtoul(p.c_str() + comma + 1, nullptr, 16);
        // Reads are capped at 0x1000 bytes, the size of buf.
        if (len > 0x1000)
            len = 0x1000;
        std::string out;
        uint8_t buf[0x1000];
        Cpu &c = thread(g_thread_);
        // Partial reads are allowed: stop at the first unreadable byte.
        size_t got = 0;
        // Reading one byte at a time lets the reply stop just before the first unreadable address;
        // E14 comes back only when not even the first byte can be read.
        while (got < len && c.read_virt(addr + (uint32_t)got, buf + got, 1))
            got++;
        return got ? hex_bytes(buf, got) : "E14";
    }
    case 'M': {
        size_t comma = p.find(','), colon = p.find(':');
        uint32_t addr = (uint32_t)std::strtoul(p.c_str() + 1, nullptr, 16);
        size_t len = std::strtoul(p.c_str() + comma + 1, nullptr, 16);
        std::vector<uint8_t> bytes;
        // Decodes up to len byte pairs after the colon, fewer if the packet is short, and writes
        // them in one call.
        for (size_t i = 0; i < len && colon + 2 + 2 * i < p.size(); i++)
            bytes.push_back((uint8_t)(hexval(p[colon + 1 + 2 * i]) << 4 | hexval(p[colon + 2 + 2 * i])));
        return thread(g_thread_).write_virt(addr, bytes.data(), bytes.size()) ? "OK" : "E14";
    }
    case 'Z':
    case 'z': {
        // Only types 0 and 1 are handled, and both become the same board breakpoint with the kind
        // field ignored. Other types get an empty reply.
        if (p[1] != '0' && p[1] != '1')
            return "";
        uint32_t addr = (uint32_t)std::strtoul(p.c_str() + 3, nullptr, 16);
        if (cmd == 'Z')
            board_.add_breakpoint(addr);
        else
            board_.remove_breakpoint(addr);
        return "OK";
    }
    case 'c':
        step_thread_ = -1;
        *resume = true;
        return "";
    case 's':
        // Steps c_thread_ if it names a thread, else g_thread_, else thread 1; here 0 and -1 count
        // as unset.
        step_thread_ = c_thread_ > 0 ? c_thread_ : (g_thread_ > 0 ? g_thread_ : 1);
        *resume = true;
        return "";
    case 'D':
        *done = true;
        return "OK";
    case 'k':
        *done = true;
        // Kill also requests a power-off stop before serve sees done.
        board_.request_stop(StopReason::PowerOff, 0, "");
        return "";
    }
    if (p.rfind("vCont;", 0) == 0) {
        // vCont;s:2;c or vCont;c: a step action picks the thread to step.
        step_thread_ = -1;
        // Continue actions leave step_thread_ at -1. The last step action wins, taking its thread
        // id or, without one, g_thread_ or thread 1.
        size_t at = 6;
        while (at < p.size()) {
            size_t end = p.find(';', at);
            std::string act = p.substr(at, end == std::string::npos ? std::string::npos : end - at);
            if (!act.empty() && (act[0] == 's' || act[0] == 'S')) {
                size_t colon = act.find(':');
                step_thread_ = colon == std::string::npos ? (g_thread_ > 0 ? g_thread_ : 1)
                                                          : (int)std::strtol(act.c_str() + colon + 1, nullptr, 16);
            }
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        *resume = true;
        return "";
    }
    return "";  // unsupported
}

RunResult GdbStub::serve()
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    // Blocks until gdb connects; a failed accept ends the run as fatal with status 3.
    fd_ = accept(listen_fd_, (sockaddr *)&a, &len);
    if (fd_ < 0) {
        final_.why = StopReason::Fatal;
        final_.status = 3;
        final_.message = "karvo-sim: gdb never connected\n";
        return final_;
    }
    int one = 1;
    // Packets are small and latency-bound, so Nagle's delay is turned off.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // From here on, the board calls poll_interrupt while it runs.
    board_.set_poll([this] { poll_interrupt(); });

    std::string pkt;
    for (;;) {
        if (!get_packet(&pkt)) {
            // gdb went away: let the board run to its end.
            board_.set_poll(nullptr);
            return board_.run();
        }
        bool resume = false, done = false;
        std::string reply = handle(pkt, &resume, &done);
        // For detach or kill, the reply goes out first. Then the board either reports the end it
        // already reached or runs on without the debugger.
        if (done) {
            put_packet(reply);
            board_.set_poll(nullptr);
            if (board_stopped_)
                return final_;
            RunResult r = board_.run();
            return r;
        }
        if (!resume) {
            put_packet(reply);
            continue;
        }
        // Once the board has stopped, a resume only reports the low byte of the exit status as a W
        // packet and ends the session.
        if (board_stopped_) {
            // Nothing more runs: report how the board ended.
            put_packet("W" + std::string(1, kHex[(exit_status(final_.why, final_.status) >> 4) & 15]) +
                       kHex[exit_status(final_.why, final_.status) & 15]);
            return final_;
        }
        // Without a step, the run resumes from TP0. With one, the chosen thread is resumed and set
        // to single-step.
        unsigned current = step_thread_ > 0 ? (unsigned)(step_thread_ - 1) : 0;
        board_.resume_from_debug(current);
        if (step_thread_ > 0) {
            board_.resume_from_debug((unsigned)(step_thread_ - 1));
            board_.set_single_step(step_thread_ - 1);
        }
        RunResult r = board_.run();
        // Single-step is cleared after every run, so the next continue runs freely.
        board_.set_single_step(-1);
        switch (r.kind) {
        case RunResult::Kind::Debug:
            g_thread_ = (int)r.thread + 1;
            // Signal 5 (SIGTRAP) is reported for a finished step or a breakpoint, and 2 (SIGINT)
            // for any other debug stop, such as an interrupt.
            put_packet(stop_reply(step_thread_ > 0 || board_.breakpoint_hit() ? 5 : 2, r.thread));
            break;
        case RunResult::Kind::Stopped:
            final_ = r;
            board_stopped_ = true;
            // The stop message goes to stderr, since gdb only receives a signal or exit code.
            if (!r.message.empty())
                std::fputs(r.message.c_str(), stderr);
            if (r.why == StopReason::Fatal || r.why == StopReason::InsnLimit) {
                // Stay attached so the state can be looked at: a fault signal.
                put_packet(stop_reply(r.why == StopReason::Fatal ? 11 : 5, g_thread_ == 2 ? 1 : 0));
            } else {
                // Any other stop ends the session with the exit status's low byte in a W packet.
                int st = exit_status(r.why, r.status) & 0xff;
                put_packet(std::string("W") + kHex[st >> 4] + kHex[st & 15]);
                board_.set_poll(nullptr);
                return r;
            }
            break;
        default:
            // Other run results are reported as a plain trap on the thread they name.
            put_packet(stop_reply(5, r.thread));
            break;
        }
    }
}

} // namespace sim
