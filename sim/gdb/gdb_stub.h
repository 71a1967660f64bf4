#pragma once
// The gdb remote stub: TCP on localhost, the two hardware threads as gdb
// threads 1 (TP0) and 2 (TP1).  Breakpoints are kept by the board, never
// written into guest memory; memory goes through the selected thread's
// address translation.
#include "core/board.h"

#include <string>

namespace sim {

class GdbStub {
public:
    explicit GdbStub(Board &board) : board_(board) {}
    ~GdbStub();

    // spec: "tcp::PORT" (PORT 0 picks a free one).  Prints where it listens.
    bool listen(const std::string &spec, std::string *error);
    unsigned port() const { return port_; }
    // Waits for gdb, then serves it until the board stops for good or gdb
    // kills it; after a detach the board runs on to its end.
    RunResult serve();

private:
    bool get_packet(std::string *out);
    void put_packet(const std::string &body);
    std::string handle(const std::string &pkt, bool *resume, bool *done);
    std::string stop_reply(int signal, unsigned thread) const;
    std::string read_registers(const Cpu &c) const;
    uint32_t read_register(const Cpu &c, unsigned n) const;
    void write_register(Cpu &c, unsigned n, uint32_t v);
    Cpu &thread(int tid);
    void poll_interrupt();

    Board &board_;
    int listen_fd_ = -1, fd_ = -1;
    unsigned port_ = 0;
    bool no_ack_ = false;
    int g_thread_ = 1, c_thread_ = -1;
    int step_thread_ = -1;
    bool board_stopped_ = false;
    RunResult final_;
    std::string pending_;  // bytes received but not yet consumed
};

} // namespace sim
