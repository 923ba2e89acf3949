// An event whose handlers can be added and removed from any thread: each change replaces the
// whole list with one compare-and-swap, retried until no other change came in between. Raising
// reads the list once and calls that snapshot in the order the handlers were added.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Quollkit {

template <class... Args>
class HandlerList {
public:
    using Handler = std::function<void(Args...)>;
    // Names one added handler, for Remove.
    using Token = std::uint64_t;

    HandlerList() = default;
    HandlerList(const HandlerList&) = delete;
    HandlerList& operator=(const HandlerList&) = delete;

    Token Add(Handler handler) {
        Token token = nextToken_.fetch_add(1, std::memory_order_relaxed);
        Replace([&](const List* current) {
            auto next = std::make_shared<List>(current ? *current : List{});
            next->emplace_back(token, handler);
            return next;
        });
        return token;
    }
    Token operator+=(Handler handler) { return Add(std::move(handler)); }

    // Removes the handler that Add returned the token for; unknown tokens change nothing.
    void Remove(Token token) {
        Replace([&](const List* current) {
            auto next = std::make_shared<List>();
            if (current)
                for (const auto& entry : *current)
                    if (entry.first != token) next->push_back(entry);
            return next;
        });
    }
    void operator-=(Token token) { Remove(token); }

    bool HasHandlers() const {
        auto list = list_.load(std::memory_order_acquire);
        return list && !list->empty();
    }

    void Raise(Args... args) const {
        auto list = list_.load(std::memory_order_acquire);
        if (!list) return;
        for (const auto& entry : *list) entry.second(args...);
    }

private:
    using List = std::vector<std::pair<Token, Handler>>;

    template <class Make>
    void Replace(Make make) {
        std::shared_ptr<const List> current = list_.load(std::memory_order_acquire);
        for (;;) {
            std::shared_ptr<const List> next = make(current.get());
            if (list_.compare_exchange_weak(current, next, std::memory_order_acq_rel, std::memory_order_acquire))
                return;
        }
    }

    std::atomic<std::shared_ptr<const List>> list_;
    std::atomic<Token> nextToken_{1};
};

}  // namespace Quollkit
