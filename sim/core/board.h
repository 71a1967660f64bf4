#pragma once
// The simulated board: the QMIPS core, memory, the SoC's devices on the bus,
// the firmware ROM, the event queue and virtual time.  One host thread runs
// everything: the two hardware threads take turns in quanta, and device
// events run between them at their exact virtual times.
#include "core/config.h"
#include "core/device.h"
#include "core/elf.h"
#include "core/events.h"
#include "core/firmware.h"
#include "core/memory.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace sim {

class Core;
class Cpu;
struct Insn;

struct RunResult {
    enum class Kind {
        Stopped,    // the board stopped: `why`, `status`, `message`
        Budget,     // the caller's instruction budget ran out
        StopPc,     // a thread reached the stop address set on it
        Debug,      // breakpoint, single step or a debugger's interrupt
    };
    Kind kind = Kind::Stopped;
    StopReason why = StopReason::PowerOff;
    int status = 0;
    std::string message;
    unsigned thread = 0;  // StopPc and Debug: which thread
};

// Exit status of the simulator for a way the board stopped.
int exit_status(StopReason why, int status);

class Board final : public BoardBuilder, public BoardServices {
public:
    // attach: populate the SoC (devices and, unless cfg.bare, firmware).
    Board(const BoardConfig &cfg, bool attach);
    ~Board() override;
    Board(const Board &) = delete;
    Board &operator=(const Board &) = delete;

    // Allocates memory, builds the core and the SoC, loads the image's
    // symbols.  False with the reason in *error.
    bool init(std::string *error);
    // Cold start: reset, then the firmware's boot or, without firmware, the
    // image entered directly.
    bool power_on(std::string *error);

    // BoardBuilder.
    BoardServices &services() override { return *this; }
    void map_device(uint32_t base, std::unique_ptr<Device> dev) override;
    // The mapped device of that name, or null (for tests that inspect one).
    Device *device_named(const std::string &name) const;
    void set_firmware(std::unique_ptr<Firmware> fw) override;

    // BoardServices.
    Tick now() const override { return time(); }
    EventId schedule(Tick when, std::function<void()> fn) override;
    void cancel(EventId id) override;
    void set_cpu_irq(unsigned thread, unsigned ip, bool level) override;
    uint64_t sw_interrupts_raised(unsigned thread) const override;
    bool read_phys(uint32_t pa, void *buf, size_t len) override;
    bool write_phys(uint32_t pa, const void *buf, size_t len) override;
    void set_clocks_gated(bool gated) override;
    void core_power_off_until_wake() override;
    void request_stop(StopReason why, int status, const std::string &message) override;
    void log(const std::string &line) override;

    // Running.  budget: guest instructions for this call (0: unlimited);
    // cfg.insn_limit bounds the whole run in addition.
    RunResult run(uint64_t budget = 0);
    void clear_stop() { stop_requested_ = false; }
    Tick time() const;
    uint64_t instructions() const { return total_insns_; }

    // Parts.
    const BoardConfig &config() const { return cfg_; }
    // Time-base cycles per increment of Count: two CPU clock cycles.
    uint64_t count_ticks() const { return 2ull * cycle_ticks_; }
    Core &core() { return *core_; }
    Memory &memory() { return mem_; }
    Firmware *firmware() { return firmware_.get(); }
    const ElfImage *image() const { return have_image_ ? &image_ : nullptr; }
    void set_image(const ElfImage &img) { image_ = img; have_image_ = true; }
    // Copies the image's segments to their physical addresses (and zeroes
    // what lies between file size and memory size).
    bool load_segments(const ElfImage &img, std::string *error);
    // Why the image's segments cannot be loaded on this board (one lies
    // outside RAM or is larger than it), or empty.
    std::string check_segments(const ElfImage &img) const;
    // The image entered as the firmware would, when there is no firmware.
    void enter_image_bare(const ElfImage &img);
    void set_log_sink(std::function<void(const std::string &)> sink) { log_sink_ = std::move(sink); }

    // From the CPU's slow paths.
    uint32_t bus_read(uint32_t pa, unsigned size);
    void bus_write(uint32_t pa, uint32_t v, unsigned size);
    void fatal(Cpu &cpu, const std::string &why);
    EventId schedule_at(Tick when, std::function<void()> fn);

    // Reports: the fatal-state report, and where the threads are.
    std::string report(const std::string &why, const Cpu *culprit) const;
    std::string where() const;
    std::string symbolize(uint32_t addr) const;
    std::vector<uint32_t> backtrace(const Cpu &cpu, unsigned max = 24) const;

    // Debugging: breakpoints kept here (guest memory is never patched),
    // single-step, the instruction trace and its hash.
    void add_breakpoint(uint32_t va) { breakpoints_.insert(va); update_checked(); }
    void remove_breakpoint(uint32_t va) { breakpoints_.erase(va); update_checked(); }
    void set_single_step(int thread) { step_thread_ = thread; update_checked(); }
    void set_trace(bool on, FILE *out) { trace_ = on; trace_out_ = out; update_checked(); }
    void set_trace_hash(bool on) { hashing_ = on; trace_hash_ = 1469598103934665603ull; update_checked(); }
    uint64_t trace_hash() const { return trace_hash_; }
    void set_stop_pc(unsigned thread, uint32_t pc, bool on);
    void interrupt_run() { debug_interrupt_ = true; }
    // Whether the last Debug stop was a breakpoint or a step (else an interrupt).
    bool breakpoint_hit() const { return last_debug_bp_; }
    // Called now and then while the board runs, also while it only skips
    // idle time (a debugger watching its socket, for one).
    void set_poll(std::function<void()> poll) { poll_ = std::move(poll); }
    // Resuming after a debug stop does not stop again at the same breakpoint.
    void resume_from_debug(unsigned thread);
    // Called by the checked interpreter before each instruction; true stops.
    bool before_insn(Cpu &cpu, const Insn &in);

    // Deterministic scheduling.
    uint64_t quantum_seed() const { return rng_; }

private:
    void update_checked();
    uint32_t segment_base(const ElfSegment &s) const;
    unsigned next_quantum();
    void boot(BootKind kind);
    void pace_to(Tick t);
    bool any_wake_possible() const;

    struct Mapped {
        uint32_t base, end;
        std::unique_ptr<Device> dev;
    };

    BoardConfig cfg_;
    // Time-base cycles per CPU clock cycle (486 MHz / the CPU clock).
    unsigned cycle_ticks_ = 1;
    bool attach_;
    Memory mem_;
    std::unique_ptr<Core> core_;
    std::vector<Mapped> devices_;
    std::unique_ptr<Firmware> firmware_;
    EventQueue events_;
    ElfImage image_;
    bool have_image_ = false;
    std::function<void(const std::string &)> log_sink_;
    std::function<void()> poll_;
    unsigned poll_count_ = 0;

    Tick tick_ = 0;
    Cpu *running_ = nullptr;
    uint64_t total_insns_ = 0;
    unsigned current_ = 0;
    uint64_t quantum_left_ = 0;
    uint64_t rng_ = 0;

    bool stop_requested_ = false;
    StopReason stop_why_ = StopReason::PowerOff;
    int stop_status_ = 0;
    std::string stop_message_;
    bool gated_ = false, powered_off_ = false, wake_pending_ = false;
    unsigned unmapped_logged_ = 0;

    // Pacing.
    bool paced_ = false;
    uint64_t pace_wall_ns_ = 0;
    Tick pace_tick_ = 0;

    // Debug.
    std::set<uint32_t> breakpoints_;
    int step_thread_ = -1;
    bool trace_ = false, hashing_ = false, checked_ = false, debug_interrupt_ = false;
    bool debug_hit_ = false, step_done_ = false, resume_skip_ = false, last_debug_bp_ = false;
    uint32_t resume_pc_ = 0;
    unsigned resume_thread_ = 0;
    unsigned debug_thread_ = 0;
    FILE *trace_out_ = nullptr;
    uint64_t trace_hash_ = 0;
};

} // namespace sim
