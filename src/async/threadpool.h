// Awaitables that resume on the Windows thread pool: a hop to a pool thread, a wait for a
// kernel handle, and a delay. Each observes a cancellation token and then fails with
// OperationCanceledError. None blocks a thread while it waits.
#pragma once

#include "cancellation.h"
#include "errors.h"
#include "handles.h"
#include "task.h"

#include <atomic>
#include <coroutine>
#include <optional>

namespace Tarnu::Async {

namespace detail {

// Resumes the coroutine from a fresh pool callback; falls back to resuming inline when the
// pool refuses the submission (so nobody waits for ever).
void ResumeOnPool(std::coroutine_handle<> h) noexcept;

// Shared machinery of the handle wait and the delay. Exactly one of "fired" and "cancelled"
// wins one compare-exchange; the coroutine resumes only once the setup in await_suspend is
// also done (a counter of two), so await_suspend never races its own resumption.
class PoolObjectAwaiter {
public:
    explicit PoolObjectAwaiter(CancellationToken token) noexcept : token_(std::move(token)) {}
    PoolObjectAwaiter(const PoolObjectAwaiter&) = delete;
    PoolObjectAwaiter& operator=(const PoolObjectAwaiter&) = delete;

protected:
    enum Outcome : int { kPending = 0, kFired = 1, kCancelled = 2 };

    // Called from the pool object's callback (already a pool thread).
    void OnFired() noexcept;
    void OnCancelled() noexcept;
    void Arrive(bool fromPoolCallback) noexcept;

    bool SuspendCommon(std::coroutine_handle<> h);
    // After resumption: stop the pool object (unless we are inside its callback), drop the
    // registration, report cancellation.
    void ResumeCommon();

    virtual void Start() = 0;           // arm the pool object
    virtual void StopAndWait() noexcept = 0;  // three-step shutdown from outside the callback
    virtual void CloseFromCallback() noexcept = 0;

    CancellationToken token_;
    CancellationRegistration registration_;
    std::coroutine_handle<> handle_;
    std::atomic<int> outcome_{kPending};
    std::atomic<int> pending_{2};
    bool resumedInCallback_ = false;
};

}  // namespace detail

// SwitchToThreadPool toPool(token); co_await toPool;  continues on a pool thread.
class SwitchToThreadPool {
public:
    explicit SwitchToThreadPool(CancellationToken token = {}) noexcept : token_(std::move(token)) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) noexcept { detail::ResumeOnPool(h); }
    void await_resume() const { token_.ThrowIfCancellationRequested(); }

private:
    CancellationToken token_;
};

// WaitForHandle signalled(h, token); co_await signalled;  continues on a pool thread once the
// handle is signalled.
// With a time-out, yields false when it elapsed first. The handle must stay open meanwhile.
class WaitForHandle final : public detail::PoolObjectAwaiter {
public:
    WaitForHandle(HANDLE handle, CancellationToken token = {}, std::optional<DWORD> timeoutMs = std::nullopt)
        : PoolObjectAwaiter(std::move(token)), waited_(handle), timeoutMs_(timeoutMs) {}
    ~WaitForHandle() { if (wait_) StopAndWait(); }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) { return SuspendCommon(h); }
    bool await_resume() {
        ResumeCommon();
        return waitResult_ == WAIT_OBJECT_0;
    }

private:
    static void CALLBACK Callback(PTP_CALLBACK_INSTANCE, void* context, PTP_WAIT, TP_WAIT_RESULT result) noexcept;
    void Start() override;
    void StopAndWait() noexcept override;
    void CloseFromCallback() noexcept override;

    HANDLE waited_;
    std::optional<DWORD> timeoutMs_;
    PTP_WAIT wait_ = nullptr;
    TP_WAIT_RESULT waitResult_ = WAIT_FAILED;
};

// Delay pause(ms, token); co_await pause;  continues on a pool thread after the delay.
class Delay final : public detail::PoolObjectAwaiter {
public:
    explicit Delay(DWORD milliseconds, CancellationToken token = {})
        : PoolObjectAwaiter(std::move(token)), milliseconds_(milliseconds) {}
    ~Delay() { if (timer_) StopAndWait(); }

    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> h) { return SuspendCommon(h); }
    void await_resume() { ResumeCommon(); }

private:
    static void CALLBACK Callback(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) noexcept;
    void Start() override;
    void StopAndWait() noexcept override;
    void CloseFromCallback() noexcept override;

    DWORD milliseconds_;
    PTP_TIMER timer_ = nullptr;
};

// Runs the task to completion on the calling thread's behalf (the calling thread blocks in
// WaitForSingleObject; the work goes on elsewhere). For tests and the entry point.
template <class T>
T BlockingWait(Task<T> task);

namespace detail {
template <class T>
Task<void> AwaitAndSignal(Task<T> task, std::optional<T>* value, std::exception_ptr* error, HANDLE event) {
    try {
        T result = co_await std::move(task);
        value->emplace(std::move(result));
    } catch (...) {
        *error = std::current_exception();
    }
    SetEvent(event);
}
Task<void> AwaitAndSignalVoid(Task<void> task, std::exception_ptr* error, HANDLE event);
UniqueHandle CreateDoneEvent();
void WaitDone(HANDLE event);
}  // namespace detail

template <class T>
T BlockingWait(Task<T> task) {
    UniqueHandle done = detail::CreateDoneEvent();
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto waiter = detail::AwaitAndSignalVoid(std::move(task), &error, done.get());
        detail::WaitDone(done.get());
        if (error) std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        auto waiter = detail::AwaitAndSignal(std::move(task), &value, &error, done.get());
        detail::WaitDone(done.get());
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
}

}  // namespace Tarnu::Async
