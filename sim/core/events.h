#pragma once
// The board's event queue: callbacks at virtual times.  Events due at the same
// tick run in the order they were scheduled, so a run is reproducible.
#include "core/device.h"

#include <functional>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

namespace sim {

class EventQueue {
public:
    static constexpr Tick kNever = std::numeric_limits<Tick>::max();

    EventId schedule(Tick when, std::function<void()> fn);
    void cancel(EventId id);
    Tick next_time() const { return q_.empty() ? kNever : q_.begin()->first.first; }
    bool empty() const { return q_.empty(); }
    // Runs one due event (time <= now); false when none is due.
    bool run_one(Tick now);
    void clear();

private:
    std::map<std::pair<Tick, EventId>, std::function<void()>> q_;
    std::unordered_map<EventId, Tick> when_;
    EventId next_id_ = 1;
};

} // namespace sim
