// An event's handler list. Subscribing replaces the list with a compare-and-swap, retried
// until no other subscription came in between; raising reads one snapshot and calls the
// handlers in subscription order on the raising thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

namespace Tarnu {

template <class... Args>
class Event {
public:
    using Handler = std::function<void(Args...)>;
    using List = std::vector<Handler>;

    void Subscribe(Handler handler) {
        std::shared_ptr<const List> current = handlers_.load(std::memory_order_acquire);
        for (;;) {
            auto next = std::make_shared<List>(current ? *current : List{});
            next->push_back(handler);
            std::shared_ptr<const List> replacement = std::move(next);
            if (handlers_.compare_exchange_weak(current, replacement, std::memory_order_acq_rel,
                                                std::memory_order_acquire))
                return;
        }
    }

    // The handlers at this moment; null when there are none.
    std::shared_ptr<const List> Snapshot() const { return handlers_.load(std::memory_order_acquire); }

    void Raise(Args... args) const {
        auto list = Snapshot();
        if (!list) return;
        for (const auto& handler : *list) handler(args...);
    }

private:
    std::atomic<std::shared_ptr<const List>> handlers_;
};

}  // namespace Tarnu
