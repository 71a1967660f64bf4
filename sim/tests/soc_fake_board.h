/*
 * A board reduced to what device models call on, with every effect recorded for tests to read
 * back. Virtual time moves only when a test calls run_until or advance, which run the queued
 * events in order of tick and then schedule id. RAM is a zero-filled vector at physical 0, and
 * out-of-range accesses fail as a whole. Interrupt levels, clock gating, core power-offs, stop
 * requests and log lines are all stored for inspection. Devices handed over through BoardBuilder
 * are kept by base address, so rd and wr can reach any mapped block by physical address. FakeIrq
 * only stores source levels, and FakeThread gives firmware a register file and kernel-segment
 * access to the same RAM.
 */
#pragma once
// A board reduced to what device models use: virtual time with an event
// queue, interrupt lines, a little RAM at physical 0 and a record of every
// stop, gate and power request.  It also accepts the SoC's blocks, so the
// whole SoC can be driven by physical address.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "core/device.h"
#include "core/firmware.h"
#include "soc/intc.h"

namespace sim::test {

class FakeBoard final : public BoardServices, public BoardBuilder {
public:
    // 4 MiB by default, all zero, covering physical 0 to size - 1.
    explicit FakeBoard(size_t ram = 4u << 20) : ram_(ram, 0) {}

    // ------------------------------------------------ BoardServices
    Tick now() const override { return now_; }
    // Ids count up from 1, and a tick in the past is clamped to now. Events due on the same tick
    // therefore run in the order they were scheduled.
    EventId schedule(Tick when, std::function<void()> fn) override
    {
        EventId id = ++last_id_;
        events_.emplace(std::make_pair(when < now_ ? now_ : when, id), std::move(fn));
        return id;
    }
    // The map is keyed by tick first, so finding an id takes a linear scan. An id that is unknown
    // or has already run changes nothing.
    void cancel(EventId id) override
    {
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (it->first.second == id) {
                events_.erase(it);
                return;
            }
        }
    }
    void set_cpu_irq(unsigned thread, unsigned ip, bool level) override { irq_[thread][ip] = level; }
    bool read_phys(uint32_t pa, void *buf, size_t len) override
    {
        // The sum is done in 64 bits so that pa near 2^32 plus len cannot wrap past the check.
        if (uint64_t(pa) + len > ram_.size())
            return false;
        memcpy(buf, ram_.data() + pa, len);
        return true;
    }
    bool write_phys(uint32_t pa, const void *buf, size_t len) override
    {
        if (uint64_t(pa) + len > ram_.size())
            return false;
        memcpy(ram_.data() + pa, buf, len);
        return true;
    }
    void set_clocks_gated(bool g) override
    {
        gated_ = g;
        gate_changes_++;
    }
    void core_power_off_until_wake() override { core_offs_++; }
    void request_stop(StopReason why, int status, const std::string &message) override
    {
        stops_.push_back({why, status, message});
    }
    void log(const std::string &line) override { logs_.push_back(line); }

    // ------------------------------------------------ BoardBuilder
    BoardServices &services() override { return *this; }
    void map_device(uint32_t base, std::unique_ptr<Device> dev) override
    {
        // A second device at the same base replaces the first.
        devices_[base] = std::move(dev);
    }
    void set_firmware(std::unique_ptr<Firmware> fw) override { firmware_ = std::move(fw); }

    // ------------------------------------------------ driving
    // Runs every event due up to and including `until`, then stands there.
    void run_until(Tick until)
    {
        // begin() is re-read on every pass, so events that a callback schedules at or before until
        // also run in this call. now_ is moved to each event's tick before its callback runs.
        while (!events_.empty() && events_.begin()->first.first <= until) {
            auto it = events_.begin();
            now_ = it->first.first;
            // The callback is moved out and its entry erased before the call, so it may schedule
            // or cancel without disturbing the loop.
            auto fn = std::move(it->second);
            events_.erase(it);
            fn();
        }
        // The clock ends at until even when the last event was earlier or none were due.
        now_ = until;
    }
    void advance(Tick cycles) { run_until(now_ + cycles); }

    // Physical-address access to the mapped blocks.
    uint32_t rd(uint32_t pa, unsigned size = 4)
    {
        auto [dev, off] = find(pa);
        // An unmapped address reads 0xdeadbeef, and writes to one are dropped.
        return dev ? dev->read(off, size) : 0xdeadbeef;
    }
    void wr(uint32_t pa, uint32_t v, unsigned size = 4)
    {
        auto [dev, off] = find(pa);
        if (dev)
            dev->write(off, v, size);
    }
    // at() throws for a base with no device; dynamic_cast yields null if the device is another
    // type.
    template <class T> T *device(uint32_t base) { return dynamic_cast<T *>(devices_.at(base).get()); }

    bool irq(unsigned thread, unsigned ip) const { return irq_[thread][ip]; }
    uint8_t *ram() { return ram_.data(); }
    bool gated() const { return gated_; }
    unsigned core_offs() const { return core_offs_; }
    struct Stop {
        StopReason why;
        int status;
        std::string message;
    };
    const std::vector<Stop> &stops() const { return stops_; }
    const std::vector<std::string> &logs() const { return logs_; }
    Firmware *firmware() { return firmware_.get(); }
    size_t pending_events() const { return events_.size(); }

private:
    std::pair<Device *, uint32_t> find(uint32_t pa)
    {
        // upper_bound followed by one step back finds the largest base at or below pa. For
        // example, with base 0x1000 and window 0x100, pa 0x10ff is offset 0xff, while 0x1100 is a
        // miss.
        auto it = devices_.upper_bound(pa);
        if (it == devices_.begin())
            return {nullptr, 0};
        --it;
        if (pa - it->first >= it->second->window())
            return {nullptr, 0};
        return {it->second.get(), pa - it->first};
    }

    Tick now_ = 0;
    EventId last_id_ = 0;
    std::map<std::pair<Tick, EventId>, std::function<void()>> events_;
    // Indexed as irq_[thread][ip]: two threads with eight lines each.
    bool irq_[2][8] = {};
    std::vector<uint8_t> ram_;
    bool gated_ = false;
    unsigned gate_changes_ = 0;
    unsigned core_offs_ = 0;
    std::vector<Stop> stops_;
    std::vector<std::string> logs_;
    std::map<uint32_t, std::unique_ptr<Device>> devices_;
    std::unique_ptr<Firmware> firmware_;
};

// An interrupt controller that only remembers levels.
class FakeIrq final : public IrqSink {
public:
    void set_source(unsigned n, bool level) override { level_[n] = level; }
    bool level(unsigned n) const { return level_[n]; }

private:
    // Sized so source numbers up to 128 index directly, with no offset.
    bool level_[129] = {};
};

// One hardware thread as the firmware sees it.  The kernel segments map to
// the fake board's RAM; anything else is unmapped.
class FakeThread final : public GuestThread {
public:
    explicit FakeThread(FakeBoard &board) : board_(board) {}
    unsigned id() const override { return 0; }
    // Register 0 always reads 0, and set_gpr drops writes to it.
    uint32_t gpr(unsigned n) const override { return n ? gpr_[n] : 0; }
    void set_gpr(unsigned n, uint32_t v) override
    {
        if (n)
            gpr_[n] = v;
    }
    uint32_t pc() const override { return pc_; }
    void set_pc(uint32_t pc) override { pc_ = pc; }
    uint32_t cp0(unsigned reg, unsigned sel) const override
    {
        auto it = cp0_.find({reg, sel});
        return it == cp0_.end() ? 0 : it->second;
    }
    void set_cp0(unsigned reg, unsigned sel, uint32_t v) override { cp0_[{reg, sel}] = v; }
    bool read_virt(uint32_t va, void *buf, size_t len) override
    {
        // Only 0x80000000 to 0xbfffffff is accepted. Masking off the top three bits maps both
        // kernel segments onto the same physical RAM.
        return kseg(va) && board_.read_phys(va & 0x1fffffff, buf, len);
    }
    bool write_virt(uint32_t va, const void *buf, size_t len) override
    {
        return kseg(va) && board_.write_phys(va & 0x1fffffff, buf, len);
    }

private:
    static bool kseg(uint32_t va) { return va >= 0x80000000 && va < 0xc0000000; }
    FakeBoard &board_;
    uint32_t gpr_[32] = {};
    uint32_t pc_ = 0;
    std::map<std::pair<unsigned, unsigned>, uint32_t> cp0_;
};

} // namespace sim::test
