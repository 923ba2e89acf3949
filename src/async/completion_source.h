// A task completed by hand. The waiter's continuation runs on the thread that completes it.
#pragma once

#include "errors.h"
#include "task.h"

#include <memory>

namespace Tarnu::Async {

template <class T = void>
class TaskCompletionSource {
    struct State {
        detail::Completion completion;
        detail::ResultHolder<T> result;
        std::atomic<bool> claimed{false};
    };

    // Not an aggregate: GCC 12 destroys a brace-initialised aggregate temporary twice when
    // it is awaited directly. Awaited as a named local as well.
    struct StateAwaiter {
        explicit StateAwaiter(std::shared_ptr<State> s) noexcept : state(std::move(s)) {}
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->completion.IsCompleted(); }
        bool await_suspend(std::coroutine_handle<> waiter) noexcept { return state->completion.TrySetWaiter(waiter); }
        T await_resume() { return state->result.Take(); }
    };

    static Task<T> WaitFor(std::shared_ptr<State> state) {
        StateAwaiter awaiter(std::move(state));
        if constexpr (std::is_void_v<T>) {
            co_await awaiter;
            co_return;
        } else {
            T value = co_await awaiter;
            co_return value;
        }
    }

public:
    TaskCompletionSource() : state_(std::make_shared<State>()), task_(WaitFor(state_)) {}
    TaskCompletionSource(TaskCompletionSource&&) noexcept = default;
    TaskCompletionSource& operator=(TaskCompletionSource&& other) noexcept {
        if (this != &other) {
            Abandon();
            state_ = std::move(other.state_);
            task_ = std::move(other.task_);
        }
        return *this;
    }
    // A source that goes without completing its task fails it with BrokenPromiseError, so its
    // waiters go on (on this thread) instead of waiting for ever.
    ~TaskCompletionSource() { Abandon(); }

    // The task, handed out once.
    Task<T> GetTask() noexcept { return std::move(task_); }

    template <class... U>
    bool TrySetResult(U&&... value) {
        if (state_->claimed.exchange(true, std::memory_order_acq_rel)) return false;
        state_->result.SetValue(std::forward<U>(value)...);
        Publish();
        return true;
    }

    bool TrySetException(std::exception_ptr error) noexcept {
        if (state_->claimed.exchange(true, std::memory_order_acq_rel)) return false;
        state_->result.SetException(std::move(error));
        Publish();
        return true;
    }

    bool IsCompleted() const noexcept { return state_->claimed.load(std::memory_order_acquire); }

private:
    void Abandon() noexcept {
        if (!state_ || IsCompleted()) return;  // moved from, or completed
        try {
            TrySetException(std::make_exception_ptr(BrokenPromiseError()));
        } catch (...) {
            TrySetException(std::current_exception());  // no memory for the failure's text
        }
    }

    void Publish() noexcept {
        std::uintptr_t previous = state_->completion.MarkCompleted();
        if (previous != detail::Completion::kEmpty && previous != detail::Completion::kDetached)
            detail::Completion::AsHandle(previous).resume();
    }

    std::shared_ptr<State> state_;
    Task<T> task_;
};

template <class T = void>
Task<T> FromException(std::exception_ptr error) {
    TaskCompletionSource<T> source;
    source.TrySetException(std::move(error));
    return source.GetTask();
}

}  // namespace Tarnu::Async
