#include "core/events.h"

namespace sim {

EventId EventQueue::schedule(Tick when, std::function<void()> fn)
{
    EventId id = next_id_++;
    q_.emplace(std::make_pair(when, id), std::move(fn));
    when_.emplace(id, when);
    return id;
}

void EventQueue::cancel(EventId id)
{
    auto it = when_.find(id);
    if (it == when_.end())
        return;
    q_.erase(std::make_pair(it->second, id));
    when_.erase(it);
}

bool EventQueue::run_one(Tick now)
{
    if (q_.empty() || q_.begin()->first.first > now)
        return false;
    auto node = q_.extract(q_.begin());
    when_.erase(node.key().second);
    // The callback may schedule or cancel others; it owns nothing of the queue now.
    node.mapped()();
    return true;
}

void EventQueue::clear()
{
    q_.clear();
    when_.clear();
}

} // namespace sim
