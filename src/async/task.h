// Task<T>: an eagerly started coroutine. Its awaiter's continuation runs synchronously on the
// thread that completes it (no synchronisation context). Awaiting a task that has already
// completed continues at once on the awaiting thread. Exceptions reach the awaiter.
#pragma once

#include <windows.h>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace Tarnu::Async {

template <class T = void>
class Task;

namespace detail {

// The completion protocol shared by tasks and completion sources: one atomic word holds
// "nothing yet", "completed", "detached" or the waiting coroutine's address; one
// compare-exchange decides who resumes.
class Completion {
public:
    static constexpr std::uintptr_t kEmpty = 0;
    static constexpr std::uintptr_t kCompleted = 1;
    static constexpr std::uintptr_t kDetached = 2;

    bool IsCompleted() const noexcept { return state_.load(std::memory_order_acquire) == kCompleted; }

    // Registers the waiter; false when already completed (the waiter goes on at once).
    bool TrySetWaiter(std::coroutine_handle<> waiter) noexcept {
        std::uintptr_t expected = kEmpty;
        return state_.compare_exchange_strong(expected, reinterpret_cast<std::uintptr_t>(waiter.address()),
                                              std::memory_order_acq_rel, std::memory_order_acquire);
    }

    // Marks completion; returns what was there before (a waiter's address, kEmpty or kDetached).
    std::uintptr_t MarkCompleted() noexcept { return state_.exchange(kCompleted, std::memory_order_acq_rel); }

    // The owner lets go; true when the work had already completed (the owner cleans up).
    bool MarkDetached() noexcept { return state_.exchange(kDetached, std::memory_order_acq_rel) == kCompleted; }

    static std::coroutine_handle<> AsHandle(std::uintptr_t v) noexcept {
        return std::coroutine_handle<>::from_address(reinterpret_cast<void*>(v));
    }

private:
    std::atomic<std::uintptr_t> state_{kEmpty};
};

template <class T>
class ResultHolder {
public:
    template <class U>
    void SetValue(U&& v) { result_.template emplace<1>(std::forward<U>(v)); }
    void SetException(std::exception_ptr e) noexcept { result_.template emplace<2>(std::move(e)); }
    T Take() {
        if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
        return std::move(std::get<1>(result_));
    }
    bool HasException() const noexcept { return result_.index() == 2; }
    std::exception_ptr Exception() const { return result_.index() == 2 ? std::get<2>(result_) : nullptr; }

private:
    std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class ResultHolder<void> {
public:
    void SetValue() noexcept { done_ = true; }
    void SetException(std::exception_ptr e) noexcept { error_ = std::move(e); }
    void Take() {
        if (error_) std::rethrow_exception(error_);
    }
    bool HasException() const noexcept { return static_cast<bool>(error_); }
    std::exception_ptr Exception() const { return error_; }

private:
    bool done_ = false;
    std::exception_ptr error_;
};

template <class T>
class PromiseBase {
public:
    std::suspend_never initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() noexcept { return false; }
        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
            auto& promise = self.promise();
            std::uintptr_t previous = promise.completion.MarkCompleted();
            if (previous == Completion::kDetached) {
                self.destroy();
                return std::noop_coroutine();
            }
            if (previous == Completion::kEmpty) return std::noop_coroutine();
            return Completion::AsHandle(previous);  // symmetric transfer to the waiter
        }
        void await_resume() noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

    void unhandled_exception() noexcept { result.SetException(std::current_exception()); }

    Completion completion;
    ResultHolder<T> result;
};

template <class T>
class Promise : public PromiseBase<T> {
public:
    Task<T> get_return_object() noexcept;
    template <class U>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) { this->result.SetValue(std::forward<U>(value)); }
};

template <>
class Promise<void> : public PromiseBase<void> {
public:
    Task<void> get_return_object() noexcept;
    void return_void() noexcept { this->result.SetValue(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::Promise<T>;
    using value_type = T;

    Task() noexcept = default;
    explicit Task(std::coroutine_handle<promise_type> h) noexcept : handle_(h) {}
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            Release();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    // A task dropped before it completes keeps running; its frame frees itself at the end.
    ~Task() { Release(); }

    bool Valid() const noexcept { return static_cast<bool>(handle_); }
    bool IsCompleted() const noexcept { return handle_ && handle_.promise().completion.IsCompleted(); }
    // Only meaningful once completed.
    bool IsFaulted() const noexcept { return IsCompleted() && handle_.promise().result.HasException(); }
    std::exception_ptr Exception() const { return IsCompleted() ? handle_.promise().result.Exception() : nullptr; }

    class Awaiter {
    public:
        explicit Awaiter(Task task) noexcept : task_(std::move(task)) {}
        bool await_ready() const noexcept { return task_.IsCompleted(); }
        bool await_suspend(std::coroutine_handle<> waiter) noexcept {
            return task_.handle_.promise().completion.TrySetWaiter(waiter);
        }
        T await_resume() { return task_.handle_.promise().result.Take(); }

    private:
        Task task_;
    };

    // Awaiting consumes the task: co_await std::move(task).
    Awaiter operator co_await() && noexcept { return Awaiter(std::move(*this)); }

private:
    void Release() noexcept {
        if (!handle_) return;
        if (handle_.promise().completion.MarkDetached()) handle_.destroy();
        handle_ = nullptr;
    }

    std::coroutine_handle<promise_type> handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

template <class T>
Task<std::decay_t<T>> FromResult(T value) {
    co_return std::move(value);
}

inline Task<void> CompletedTask() { co_return; }

}  // namespace Tarnu::Async
