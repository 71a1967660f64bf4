/*
 * Runs the whole simulated board on one host thread. init builds memory, the core and the SoC and
 * checks the kernel image. power_on resets everything and boots either through the firmware or
 * straight into the image. run is the main loop: each pass polls, drains the events due at tick_
 * and handles stop, reset, limit and wake requests, then runs one of the two hardware threads for
 * a batch bounded by its quantum, the next event, the limits and the budget. While a batch runs,
 * running_ points at that thread, so services that devices call read the batch's own time and can
 * end the batch early with force_break.
 */
#include "core/board.h"

#include "cpu/core.h"
#include "cpu/disasm.h"
#include "soc/soc.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace sim {

namespace {

// Monotonic host time in nanoseconds, so changes to the wall clock cannot disturb pacing; pace_to
// is its only caller.
uint64_t wall_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Steps *state by a fixed increment and scrambles the result, so the same starting state always
// yields the same sequence of values.
uint64_t splitmix(uint64_t *state)
{
    uint64_t z = (*state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// The longest stretch one thread runs without the board looking at events,
// stop requests and the debugger.
constexpr uint64_t kMaxBatch = 1u << 20;

} // namespace

// Power-off and reset exit 0, a guest exit passes on the guest's own status, a fatal state gives 3
// and a limit gives 4; a value outside these cases falls through to 1.
int exit_status(StopReason why, int status)
{
    switch (why) {
    case StopReason::PowerOff: return 0;
    case StopReason::Reset: return 0;
    case StopReason::GuestExit: return status;
    case StopReason::Fatal: return 3;
    case StopReason::InsnLimit: return 4;
    }
    return 1;
}

Board::Board(const BoardConfig &cfg, bool attach) : cfg_(cfg), attach_(attach), paced_(cfg.paced)
{
    // The quantum generator's state is derived only from cfg.seed, so equal seeds schedule the two
    // threads identically.
    rng_ = cfg.seed * 0x2545f4914f6cdd1dull + 0x5851f42d4c957f2dull;
    // cycle_ticks_ changes only when the CPU clock divides the time base exactly: with a 486 MHz
    // base, 243 gives 2, while 200 (486 % 200 = 86) or 0 keeps the default of 1.
    uint64_t base_mhz = kCpuHz / 1'000'000;
    if (cfg.cpu_mhz && base_mhz % cfg.cpu_mhz == 0)
        cycle_ticks_ = (unsigned)(base_mhz / cfg.cpu_mhz);
}

Board::~Board() = default;

bool Board::init(std::string *error)
{
    // Memory comes first: the core is built on it, and check_segments decodes addresses against
    // it.
    if (!mem_.init(cfg_.dram0_size, cfg_.dram1_size, kRomSize, error))
        return false;
    core_ = std::make_unique<Core>(*this, mem_, cfg_);
    if (!cfg_.kernel_path.empty()) {
        // The firmware loads the image again at every cold boot; one that
        // cannot boot is refused here, before the board runs at all.
        std::string e = image_.load(cfg_.kernel_path);
        // Segments are checked only when the file loaded; on either error init fails and
        // have_image_ stays false.
        if (e.empty())
            e = check_segments(image_);
        if (!e.empty()) {
            *error = e;
            return false;
        }
        have_image_ = true;
    }
    // The SoC is populated only if the constructor was asked to attach, so firmware_ may still be
    // null below.
    if (attach_)
        attach_soc(*this, cfg_);
    // A firmware that reports a setup problem makes init fail, with the reason prefixed.
    if (firmware_) {
        std::string e = firmware_->setup_error();
        if (!e.empty()) {
            *error = "firmware environment: " + e;
            return false;
        }
    }
    // Goes through set_trace so that checked_ is recomputed and the checked interpreter runs.
    if (cfg_.trace)
        set_trace(true, stderr);
    return true;
}

bool Board::power_on(std::string *error)
{
    // Something must be able to start the guest: either a firmware, or an image to enter bare.
    if (!firmware_ && !have_image_) {
        *error = "no image to run and no firmware to load one";
        return false;
    }
    // The core and every mapped device are reset before the boot, so a cold boot always starts
    // from reset state.
    core_->reset();
    for (auto &m : devices_)
        m.dev->reset();
    boot(BootKind::Cold);
    return true;
}

void Board::boot(BootKind kind)
{
    // With firmware present, thread 0's boot is left to it for both cold and warm boots.
    if (firmware_) {
        firmware_->boot(core_->tp(0), kind);
        return;
    }
    // Without firmware a warm boot has nowhere to go, so it becomes a fatal stop with status 3.
    if (kind == BootKind::Warm) {
        request_stop(StopReason::Fatal, 3, report("the core woke from deep standby but there is no firmware to "
                                                  "take the warm-boot path", nullptr));
        return;
    }
    // Cold boot without firmware: the segments are copied into RAM and thread 0 is pointed at the
    // entry.
    enter_image_bare(image_);
}

uint32_t Board::segment_base(const ElfSegment &s) const
{
    // Many linkers leave the physical address equal to the virtual one;
    // for the unmapped kernel segments the physical address is plain.
    uint32_t probe;
    // Example: a segment with paddr = vaddr = 0x80001000 where 0x80001000 does not decode to RAM
    // is placed at 0x00001000; a physical address that already decodes to RAM is used as it is.
    if (mem_.decode(s.paddr, &probe) != PhysKind::Ram && s.vaddr >= 0x80000000u && s.vaddr < 0xc0000000u &&
        s.paddr == s.vaddr)
        return s.vaddr & 0x1fffffffu;
    return s.paddr;
}

std::string Board::check_segments(const ElfImage &img) const
{
    char buf[160];
    for (const ElfSegment &s : img.segments()) {
        uint32_t base = segment_base(s);
        // Rejects a segment larger than both DRAMs together, or one that runs past 4 GiB; the
        // 64-bit sum keeps that test itself from wrapping.
        if (s.memsz > mem_.dram0_size() + mem_.dram1_size() || (uint64_t)base + s.memsz > 0x100000000ull) {
            std::snprintf(buf, sizeof(buf), "segment at physical %08x of %u bytes is larger than the board's memory",
                          base, s.memsz);
            return buf;
        }
        // Probes one address per page: the first step reaches only the next page boundary, and
        // later steps cover a whole page or what remains of the segment.
        for (uint32_t done = 0; done < s.memsz;) {
            uint32_t off, pa = base + done;
            if (mem_.decode(pa, &off) != PhysKind::Ram) {
                std::snprintf(buf, sizeof(buf), "segment at physical %08x does not lie in RAM (at %08x)", base, pa);
                return buf;
            }
            // Example: when pa lies 0x10 bytes past a page boundary, the step is kPageSize - 0x10,
            // so the next probe falls on a boundary.
            done += std::min<uint32_t>(s.memsz - done, kPageSize - (pa & (kPageSize - 1)));
        }
    }
    return {};
}

bool Board::load_segments(const ElfImage &img, std::string *error)
{
    *error = check_segments(img);
    if (!error->empty())
        return false;
    // Source for the part of a segment beyond its file data; one page is enough because no single
    // write crosses a page.
    static const uint8_t zeros[kPageSize] = {};
    for (const ElfSegment &s : img.segments()) {
        uint32_t base = segment_base(s);
        for (uint32_t done = 0; done < s.memsz;) {
            uint32_t off, pa = base + done;
            // The result is ignored because check_segments has already confirmed that every page
            // is RAM.
            mem_.decode(pa, &off);
            uint32_t n = std::min<uint32_t>(s.memsz - done, kPageSize - (pa & (kPageSize - 1)));
            const uint8_t *src = zeros;
            // Within the file data, n is also clipped at the data's end, so a page that straddles
            // the end of the file data is written in two pieces: file bytes first, then zeros.
            if (done < s.data.size()) {
                n = std::min<uint32_t>(n, (uint32_t)s.data.size() - done);
                src = s.data.data() + done;
            }
            // Written through the core rather than straight into memory, the same path write_phys
            // takes, but with the last argument true here and false there.
            core_->external_write(off, src, n, true);
            done += n;
        }
    }
    return true;
}

void Board::enter_image_bare(const ElfImage &img)
{
    std::string error;
    // boot has no way to return an error, so a load failure becomes a fatal stop with status 3.
    if (!load_segments(img, &error)) {
        request_stop(StopReason::Fatal, 3, "karvo-sim: " + error + "\n");
        return;
    }
    // Without firmware there is no handle, no call entry and no seal: the
    // kernel sees "no firmware" and uses its defaults.  Kernel mode with the
    // bootstrap vectors, interrupts off, as a loader would leave it.
    Cpu &tp0 = core_->tp(0);
    // Status is CP0 register 12, select 0; a0 to a3 (registers 4 to 7) are cleared so the kernel
    // sees no firmware handle or call entry.
    tp0.set_cp0(12, 0, kStCu0 | kStBev);
    for (unsigned r = 4; r <= 7; r++)
        tp0.set_gpr(r, 0);
    tp0.set_pc(img.entry());
}

// ---------------------------------------------------------------- builder

void Board::map_device(uint32_t base, std::unique_ptr<Device> dev)
{
    // A window covers [base, base + window). Inserting at lower_bound keeps devices_ sorted by
    // base, which is what the binary searches in bus_read and bus_write rely on.
    Mapped m{base, base + dev->window(), std::move(dev)};
    auto it = std::lower_bound(devices_.begin(), devices_.end(), base,
                               [](const Mapped &a, uint32_t b) { return a.base < b; });
    devices_.insert(it, std::move(m));
}

Device *Board::device_named(const std::string &name) const
{
    // A linear search that returns the first device with that name, in base order.
    for (const auto &m : devices_)
        if (name == m.dev->name())
            return m.dev.get();
    return nullptr;
}

// The whole ROM is cleared before the copy, so bytes beyond a shorter image read as zero, and a
// longer image is cut at the ROM size. Because the copy bypasses the core, the caches are told
// about the range afterwards. core_ must already exist.
void Board::set_firmware(std::unique_ptr<Firmware> fw)
{
    firmware_ = std::move(fw);
    const auto &rom = firmware_->rom();
    std::memset(mem_.at(mem_.rom_offset()), 0, mem_.rom_size());
    std::memcpy(mem_.at(mem_.rom_offset()), rom.data(), std::min<size_t>(rom.size(), mem_.rom_size()));
    mem_.set_rom_present(true);
    core_->caches().host_wrote(mem_.rom_offset(), mem_.rom_size());
}

// ---------------------------------------------------------------- services

Tick Board::time() const
{
    // During a batch, tick_ still holds the batch's start time, so the running thread supplies the
    // current time.
    return running_ ? running_->batch_now() : tick_;
}

EventId Board::schedule_at(Tick when, std::function<void()> fn)
{
    // An event asked for in the past is clamped to the current time and runs as soon as possible.
    Tick t = time();
    if (when < t)
        when = t;
    EventId id = events_.schedule(when, std::move(fn));
    if (running_)
        running_->force_break();  // the batch may have been planned past `when`
    return id;
}

EventId Board::schedule(Tick when, std::function<void()> fn)
{
    // Identical to schedule_at; this is the BoardServices entry point.
    return schedule_at(when, std::move(fn));
}

void Board::cancel(EventId id)
{
    events_.cancel(id);
}

uint64_t Board::sw_interrupts_raised(unsigned thread) const
{
    return core_->sw_raised(thread);
}

void Board::set_cpu_irq(unsigned thread, unsigned ip, bool level)
{
    // Any thread number above 1 is ignored, since the core has only two hardware threads.
    if (thread > 1)
        return;
    core_->tp(thread).set_hw_line(ip, level);
    // Only raising a line wakes the board; lowering one never gates the clocks or powers the core
    // off again.
    if (level) {
        // A wake source's interrupt ends clock gating, and powers the core up
        // again after deep standby.
        gated_ = false;
        if (powered_off_)
            wake_pending_ = true;
    }
    // Ends the current batch so run sees the new level at the next boundary, where it wakes
    // waiting threads and checks for deliverable interrupts.
    if (running_)
        running_->force_break();
}

// Reads straight from host memory one page at a time. On the first page that is not RAM it returns
// false, and buf keeps the bytes of the pages before it.
bool Board::read_phys(uint32_t pa, void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len) {
        uint32_t off;
        if (mem_.decode(pa, &off) != PhysKind::Ram)
            return false;
        uint32_t n = (uint32_t)std::min<size_t>(len, kPageSize - (pa & (kPageSize - 1)));
        std::memcpy(p, mem_.at(off), n);
        pa += n;
        p += n;
        len -= n;
    }
    return true;
}

bool Board::write_phys(uint32_t pa, const void *buf, size_t len)
{
    // Check first: a refused write changes nothing.
    for (size_t done = 0; done < len;) {
        uint32_t off;
        if (mem_.decode(pa + (uint32_t)done, &off) != PhysKind::Ram)
            return false;
        // Advances to the next page boundary, so each page touched by the range is probed once.
        done += kPageSize - ((pa + done) & (kPageSize - 1));
    }
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (len) {
        uint32_t off;
        // Decoding here cannot fail, because every page was checked in the loop above.
        mem_.decode(pa, &off);
        uint32_t n = (uint32_t)std::min<size_t>(len, kPageSize - (pa & (kPageSize - 1)));
        core_->external_write(off, p, n, false);
        pa += n;
        p += n;
        len -= n;
    }
    return true;
}

void Board::set_clocks_gated(bool gated)
{
    gated_ = gated;
    if (running_)
        running_->force_break();
}

// run resets the core and takes the warm-boot path after a raised interrupt line sets
// wake_pending_; clearing it here drops any wake that came earlier.
void Board::core_power_off_until_wake()
{
    powered_off_ = true;
    wake_pending_ = false;
    if (running_)
        running_->force_break();
}

void Board::request_stop(StopReason why, int status, const std::string &message)
{
    // A later fatal request is dropped, but a pending non-fatal stop is replaced by any new
    // request, including a fatal one.
    if (stop_requested_ && stop_why_ == StopReason::Fatal)
        return;  // the first fatal report is the one that explains
    stop_requested_ = true;
    stop_why_ = why;
    stop_status_ = status;
    stop_message_ = message;
    if (running_)
        running_->force_break();
}

void Board::log(const std::string &line)
{
    // Without a sink, each line goes to stderr with a newline added.
    if (log_sink_)
        log_sink_(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

uint32_t Board::bus_read(uint32_t pa, unsigned size)
{
    // upper_bound finds the first device based above pa, so only the device just before it can
    // contain pa. Example: with windows at 0x1000–0x1100 and at 0x2000, pa 0x1080 reaches the
    // first device at offset 0x80.
    auto it = std::upper_bound(devices_.begin(), devices_.end(), pa,
                               [](uint32_t a, const Mapped &m) { return a < m.base; });
    if (it != devices_.begin()) {
        --it;
        if (pa < it->end)
            return it->dev->read(pa - it->base, size);
    }
    // Unmapped reads return 0. Reads and writes share one counter, so at most 64 unmapped accesses
    // are logged in all, and the 64th also logs a notice.
    if (unmapped_logged_ < 64) {
        char buf[96];
        std::snprintf(buf, sizeof(buf), "karvo-sim: read of unmapped register %08x (size %u) reads 0", pa, size);
        log(buf);
        if (++unmapped_logged_ == 64)
            log("karvo-sim: further unmapped register accesses are not logged");
    }
    return 0;
}

void Board::bus_write(uint32_t pa, uint32_t v, unsigned size)
{
    auto it = std::upper_bound(devices_.begin(), devices_.end(), pa,
                               [](uint32_t a, const Mapped &m) { return a < m.base; });
    if (it != devices_.begin()) {
        --it;
        if (pa < it->end) {
            it->dev->write(pa - it->base, v, size);
            return;
        }
    }
    if (unmapped_logged_ < 64) {
        char buf[112];
        std::snprintf(buf, sizeof(buf), "karvo-sim: write of %08x to unmapped register %08x (size %u) ignored",
                      v, pa, size);
        log(buf);
        if (++unmapped_logged_ == 64)
            log("karvo-sim: further unmapped register accesses are not logged");
    }
}

// Once a fatal stop is recorded, later calls do nothing. The report shows only the faulting
// thread, and its batch is ended at once.
void Board::fatal(Cpu &cpu, const std::string &why)
{
    if (stop_requested_ && stop_why_ == StopReason::Fatal)
        return;
    request_stop(StopReason::Fatal, 3, report(why, &cpu));
    cpu.force_break();
}

// ---------------------------------------------------------------- scheduling

unsigned Board::next_quantum()
{
    // 64 to 575 instructions; the seed picks the sequence.
    return 64 + (unsigned)(splitmix(&rng_) % 512);
}

// Status is CP0 register 12; a thread can be woken only if it is out of reset and has at least one
// interrupt mask bit set.
bool Board::any_wake_possible() const
{
    for (unsigned t = 0; t < 2; t++) {
        const Cpu &c = core_->tp(t);
        if (!c.in_reset() && (c.cp0(12, 0) & kStIm))
            return true;
    }
    return false;
}

// Maps virtual ticks onto the host clock from an anchor taken at the first call. At 486 MHz, a
// tick 486,000 past the anchor is due 1 ms after the anchor's host time; if that time is still
// ahead, the host thread sleeps until it.
void Board::pace_to(Tick t)
{
    if (!paced_)
        return;
    uint64_t now = wall_ns();
    if (!pace_wall_ns_) {
        pace_wall_ns_ = now;
        pace_tick_ = tick_;
    }
    uint64_t target = pace_wall_ns_ + (uint64_t)((double)(t - pace_tick_) * 1e9 / (double)kCpuHz);
    if (target > now) {
        uint64_t d = target - now;
        timespec ts{(time_t)(d / 1000000000ull), (long)(d % 1000000000ull)};
        nanosleep(&ts, nullptr);
    } else if (now - target > 50000000ull) {
        // Far behind the wall clock (the guest was busy): start afresh rather
        // than racing through idle time to catch up.
        pace_wall_ns_ = now;
        pace_tick_ = t;
    }
}

void Board::set_stop_pc(unsigned thread, uint32_t pc, bool on)
{
    core_->tp(thread).set_stop_pc(pc, on);
    update_checked();
}

void Board::update_checked()
{
    // checked_ selects run_checked, which calls before_insn for every instruction, over the plain
    // run; it is true while any per-instruction feature is active.
    checked_ = trace_ || hashing_ || !breakpoints_.empty() || step_thread_ >= 0;
}

bool Board::before_insn(Cpu &cpu, const Insn &in)
{
    // The stepped thread skips the breakpoint check. Its first checked instruction is let through
    // and marks step_done_, and the stop comes before its second.
    if (step_thread_ == (int)cpu.id_) {
        if (step_done_) {
            debug_hit_ = true;
            debug_thread_ = cpu.id_;
            return true;
        }
        step_done_ = true;
    } else if (!breakpoints_.empty() && !(resume_skip_ && cpu.pc_ == resume_pc_ && cpu.id_ == resume_thread_) &&
               breakpoints_.count(cpu.pc_)) {
        debug_hit_ = true;
        debug_thread_ = cpu.id_;
        return true;
    }
    // Cleared by the first instruction that passes, whichever thread runs it.
    resume_skip_ = false;
    if (hashing_) {
        uint64_t h = trace_hash_;
        // Folds the thread id, pc and instruction word into the hash in that order, so two runs of
        // the same instructions in the same order on the same threads give equal values.
        for (uint32_t v : {(uint32_t)cpu.id_, cpu.pc_, in.raw}) {
            h ^= v;
            h *= 1099511628211ull;
        }
        trace_hash_ = h;
    }
    if (trace_ && trace_out_) {
        std::string sym = symbolize(cpu.pc_);
        std::fprintf(trace_out_, "TP%u %08x %08x  %-32s %s\n", cpu.id_, cpu.pc_, in.raw,
                     disasm(in.raw, cpu.pc_).c_str(), sym.c_str());
    }
    return false;
}

void Board::resume_from_debug(unsigned thread)
{
    // Records where the thread stands so the next check skips that breakpoint, and re-arms single
    // step to let one instruction through.
    resume_skip_ = true;
    resume_thread_ = thread;
    resume_pc_ = core_->tp(thread).pc();
    step_done_ = false;
}

RunResult Board::run(uint64_t budget)
{
    // The budget counts instructions from this call's start, not from power-on.
    const uint64_t start = total_insns_;
    RunResult res;
    for (;;) {
        // Polls every 64th pass of the loop, including passes that only advance idle time.
        if (poll_ && (++poll_count_ & 63) == 0)
            poll_();
        // A debugger interrupt is checked before any events run and is reported against the
        // current thread.
        if (debug_interrupt_) {
            debug_interrupt_ = false;
            last_debug_bp_ = false;
            res.kind = RunResult::Kind::Debug;
            res.thread = current_;
            return res;
        }
        // Runs due events one at a time until none is left or one of them requests a stop.
        while (!stop_requested_ && events_.run_one(tick_)) {
        }
        if (stop_requested_) {
            if (stop_why_ == StopReason::Reset) {
                // Software reset: the chip restarts from the firmware, memory keeps its contents.
                stop_requested_ = false;
                core_->reset();
                for (auto &m : devices_)
                    m.dev->reset();
                // Reset clears gating and deep standby, then takes the cold boot with memory left
                // as it is.
                gated_ = powered_off_ = false;
                boot(BootKind::Cold);
                continue;
            }
            // The stop request is not cleared here, so each later call returns Stopped at once
            // until clear_stop.
            for (auto &m : devices_)
                m.dev->board_stopped();
            res.kind = RunResult::Kind::Stopped;
            res.why = stop_why_;
            res.status = stop_status_;
            res.message = stop_message_;
            return res;
        }
        // Limits go through request_stop and continue, so the branch above reports them on the
        // next pass without running further events.
        if (cfg_.insn_limit && total_insns_ >= cfg_.insn_limit) {
            char buf[96];
            std::snprintf(buf, sizeof(buf), "karvo-sim: instruction limit of %llu reached\n",
                          (unsigned long long)cfg_.insn_limit);
            request_stop(StopReason::InsnLimit, 4, buf + where());
            continue;
        }
        // An idle board whose devices keep scheduling events never runs out
        // of instructions: virtual time bounds such a run.
        if (cfg_.time_limit_ms && tick_ >= (Tick)(cfg_.time_limit_ms * (kCpuHz / 1000))) {
            char buf[96];
            std::snprintf(buf, sizeof(buf), "karvo-sim: time limit of %llu ms reached\n",
                          (unsigned long long)cfg_.time_limit_ms);
            request_stop(StopReason::InsnLimit, 4, buf + where());
            continue;
        }
        // Running out of budget returns without stopping the board, and the next call carries on.
        if (budget && total_insns_ - start >= budget) {
            res.kind = RunResult::Kind::Budget;
            return res;
        }
        if (powered_off_ && wake_pending_) {
            // Leaving deep standby resets only the core, not the devices, and boots on the warm
            // path.
            powered_off_ = wake_pending_ = false;
            core_->reset();
            boot(BootKind::Warm);
            continue;
        }

        Tick next = events_.next_time();
        bool run_cpu = !gated_ && !powered_off_;
        Cpu *pick = nullptr;
        bool both = false;
        if (run_cpu) {
            // Waiting threads with a pending wake are woken before the choice, so they can be
            // picked in this same pass.
            for (unsigned t = 0; t < 2; t++) {
                Cpu &c = core_->tp(t);
                if (!c.in_reset() && c.waiting() && c.wake_pending())
                    c.wake();
            }
            auto runnable = [](const Cpu &c) { return !c.in_reset() && !c.waiting(); };
            bool cur_ok = runnable(core_->tp(current_)), other_ok = runnable(core_->tp(current_ ^ 1));
            // Switches only when the other thread can run and the current one cannot or its
            // quantum is spent. Example: thread 0 with quantum_left_ 0 and thread 1 runnable
            // switches to thread 1, with a fresh quantum of 64 to 575.
            if (other_ok && (!cur_ok || quantum_left_ == 0)) {
                current_ ^= 1;
                quantum_left_ = next_quantum();
            }
            // The quantum bounds a batch only while both threads can run; a lone thread runs until
            // some other bound applies.
            both = cur_ok && other_ok;
            if (runnable(core_->tp(current_)))
                pick = &core_->tp(current_);
        }
        if (!pick) {
            // Nothing runs: time moves to the next event.
            if (next == EventQueue::kNever || (run_cpu && !any_wake_possible())) {
                request_stop(StopReason::Fatal, 3,
                             report(next == EventQueue::kNever
                                        ? "no thread can run and no event is pending"
                                        : "every thread waits with all interrupt lines masked",
                                    nullptr));
                continue;
            }
            pace_to(next);
            // Time never moves backward, even when the next event is already due.
            if (next > tick_)
                tick_ = next;
            continue;
        }

        // Time-base cycles per instruction: the CPU clock's period times its divider.
        unsigned div = core_->clock_div() * cycle_ticks_;
        uint64_t n = kMaxBatch;
        if (both)
            n = std::min<uint64_t>(n, quantum_left_);
        if (next != EventQueue::kNever)
            n = std::min<uint64_t>(n, next > tick_ ? (next - tick_ + div - 1) / div : 1);
        if (cfg_.insn_limit)
            n = std::min<uint64_t>(n, cfg_.insn_limit - total_insns_);
        if (budget)
            n = std::min<uint64_t>(n, budget - (total_insns_ - start));
        // At least one instruction runs, so every batch makes progress.
        if (n == 0)
            n = 1;

        pick->begin_batch(tick_, div);
        pick->deferred_watch();
        // An interrupt that is already deliverable is taken before the first instruction of the
        // batch.
        if (pick->interrupt_deliverable())
            pick->take_interrupt();
        // running_ is set only for the batch, which is when time() and the services must consult
        // the running thread.
        running_ = pick;
        uint64_t done = checked_ ? pick->run_checked(n) : pick->run(n);
        running_ = nullptr;
        // Time advances by the instructions actually executed, which can be fewer than n after a
        // force_break.
        tick_ += done * div;
        total_insns_ += done;
        // Saturates at 0, which triggers a switch on the next pass.
        quantum_left_ = quantum_left_ > done ? quantum_left_ - done : 0;

        if (pick->stopped_at_pc()) {
            pick->clear_stop_hit();
            res.kind = RunResult::Kind::StopPc;
            res.thread = pick->id();
            return res;
        }
        // Any debug stop ends single step and recomputes checked_, so each set_single_step yields
        // one step.
        if (debug_hit_) {
            debug_hit_ = false;
            last_debug_bp_ = true;
            step_thread_ = -1;
            update_checked();
            res.kind = RunResult::Kind::Debug;
            res.thread = debug_thread_;
            return res;
        }
    }
}

// ---------------------------------------------------------------- reports

std::string Board::symbolize(uint32_t addr) const
{
    // Without an image there are no symbols; otherwise a known name comes back in angle brackets
    // and an unknown one as empty.
    if (!have_image_)
        return {};
    std::string s = image_.symbolize(addr);
    return s.empty() ? s : "<" + s + ">";
}

std::vector<uint32_t> Board::backtrace(const Cpu &cpu, unsigned max) const
{
    // Walk the frames by reading each function's prologue: clang's o32 code
    // opens a frame with addiu sp, sp, -N and saves ra with sw ra, off(sp).
    std::vector<uint32_t> out;
    uint32_t pc = cpu.pc(), sp = cpu.gpr(29), ra = cpu.gpr(31);
    // read_virt has to be called on a non-const Cpu.
    Cpu &c = const_cast<Cpu &>(cpu);
    for (unsigned depth = 0; depth < max; depth++) {
        out.push_back(pc);
        const ElfSymbol *fn = have_image_ ? image_.containing(pc) : nullptr;
        if (!fn) {
            // Outside every function (a wild jump): the caller is still in ra.
            if (depth != 0 || !have_image_ || !image_.containing(ra - 8))
                break;
            pc = ra - 8;
            ra = 0;
            out.push_back(pc);
            fn = image_.containing(pc);
        }
        int32_t frame = 0, ra_off = -1;
        // Scans at most the function's first 256 bytes, and never past pc. Example: 0x27bdffe0
        // gives an immediate of -32, so the frame is 32 bytes.
        for (uint32_t a = fn->value; a < pc && a < fn->value + 256; a += 4) {
            uint32_t w;
            if (!c.read_virt(a, &w, 4))
                break;
            if ((w & 0xffff0000u) == 0x27bd0000u && (int16_t)w < 0)
                frame = -(int16_t)w;
            else if ((w & 0xffff0000u) == 0xafbf0000u)
                ra_off = (int16_t)w;
            else if (w == 0x03e00008u)  // jr ra: the prologue is over
                break;
        }
        uint32_t next;
        // A saved ra is read from the stack. Falling back to the ra register works only on the
        // first frame, because deeper frames cannot trust it.
        if (ra_off >= 0) {
            if (!c.read_virt(sp + (uint32_t)ra_off, &next, 4))
                break;
        } else if (depth == 0) {
            next = ra;  // a leaf: ra still holds the return address
        } else {
            break;
        }
        sp += (uint32_t)frame;
        // Stops on a self-loop or a return address too small to subtract 8 from.
        if (next == pc || next < 8)
            break;
        // Example: a return address of 0x80001010 gives the call site 0x80001008.
        pc = next - 8;  // the call site (jal and its delay slot)
        if (have_image_ && !image_.containing(pc))
            break;
    }
    return out;
}

std::string Board::report(const std::string &why, const Cpu *culprit) const
{
    // Register names in o32 order, indexed by register number.
    static const char *const names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3",
                                          "t0", "t1", "t2", "t3", "t4", "t5", "t6", "t7",
                                          "s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7",
                                          "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    std::string r = "karvo-sim: fatal guest state: " + why + "\n";
    char buf[256];
    std::snprintf(buf, sizeof(buf), "  at virtual time %llu cycles, %llu instructions\n",
                  (unsigned long long)time(), (unsigned long long)total_insns_);
    r += buf;
    for (unsigned t = 0; t < 2; t++) {
        const Cpu &c = core_->tp(t);
        // With a culprit only that thread is shown; with none, both threads are shown.
        if (culprit && &c != culprit)
            continue;
        const char *state = c.in_reset() ? "in reset" : c.waiting() ? "waiting" : "running";
        if (c.in_reset()) {
            std::snprintf(buf, sizeof(buf), "TP%u (in reset)\n", t);
            r += buf;
            continue;
        }
        std::snprintf(buf, sizeof(buf), "TP%u (%s): pc %08x %s%s\n", t, state, c.pc(), symbolize(c.pc()).c_str(),
                      c.in_delay_slot() ? " (delay slot)" : "");
        r += buf;
        for (unsigned i = 0; i < 32; i += 4) {
            std::snprintf(buf, sizeof(buf), "  %-4s %08x  %-4s %08x  %-4s %08x  %-4s %08x\n", names[i], c.gpr(i),
                          names[i + 1], c.gpr(i + 1), names[i + 2], c.gpr(i + 2), names[i + 3], c.gpr(i + 3));
            r += buf;
        }
        // Prints CP0 registers by number and select, with the labels in the format string.
        std::snprintf(buf, sizeof(buf),
                      "  hi %08x lo %08x  Status %08x Cause %08x EPC %08x BadVAddr %08x\n"
                      "  EntryHi %08x Context %08x ErrorEPC %08x PageGrain %08x Wired %u\n",
                      c.hi(), c.lo(), c.cp0(12, 0), c.cp0(13, 0), c.cp0(14, 0), c.cp0(8, 0), c.cp0(10, 0),
                      c.cp0(4, 0), c.cp0(30, 0), c.cp0(5, 1), c.cp0(6, 0));
        r += buf;
        r += "  last exception: " + c.last_exception() + "\n";
        r += "  backtrace:\n";
        for (uint32_t a : backtrace(c)) {
            std::snprintf(buf, sizeof(buf), "    %08x %s\n", a, symbolize(a).c_str());
            r += buf;
        }
        std::vector<uint32_t> h = c.history();
        unsigned count = (unsigned)h.size();
        // The faulting thread's whole history is shown; without a culprit, at most the last 32
        // entries, oldest first.
        unsigned n = culprit ? count : std::min(count, 32u);
        std::snprintf(buf, sizeof(buf), "  last %u instructions:\n", n);
        r += buf;
        Cpu &mc = const_cast<Cpu &>(c);
        for (unsigned i = 0; i < n; i++) {
            uint32_t pc = h[count - n + i];
            uint32_t w = 0;
            // Words are re-read from memory now, so they show memory's current contents at each
            // address.
            if (mc.read_virt(pc, &w, 4))
                std::snprintf(buf, sizeof(buf), "    %08x  %08x  %-30s %s\n", pc, w, disasm(w, pc).c_str(),
                              symbolize(pc).c_str());
            else
                std::snprintf(buf, sizeof(buf), "    %08x  (not readable)\n", pc);
            r += buf;
        }
    }
    return r;
}

std::string Board::where() const
{
    // Lists each thread's state, pc and backtrace, without registers, for the limit messages in
    // run.
    std::string r;
    char buf[160];
    for (unsigned t = 0; t < 2; t++) {
        const Cpu &c = core_->tp(t);
        const char *state = c.in_reset() ? "in reset" : c.waiting() ? "waiting" : "running";
        std::snprintf(buf, sizeof(buf), "TP%u (%s): pc %08x %s\n", t, state, c.pc(), symbolize(c.pc()).c_str());
        r += buf;
        if (c.in_reset())
            continue;
        for (uint32_t a : backtrace(c)) {
            std::snprintf(buf, sizeof(buf), "    %08x %s\n", a, symbolize(a).c_str());
            r += buf;
        }
    }
    return r;
}

} // namespace sim
