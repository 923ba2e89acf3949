/*
 * Resumes coroutines on the thread pool and runs the awaiters that wait for a kernel handle or a
 * delay. SuspendCommon stores the coroutine, starts the pool object, registers with the token,
 * then counts its own arrival; the arrival that brings pending_ to zero resumes. outcome_ moves
 * out of kPending once, so firing and cancelling cannot both win. ResumeCommon then closes the
 * pool object in the way that fits the resuming thread, unregisters, and throws when cancelled.
 */
#include "threadpool.h"

namespace Tarnu::Async {

namespace detail {

namespace {
void CALLBACK ResumeCallback(PTP_CALLBACK_INSTANCE, void* context) noexcept {
    std::coroutine_handle<>::from_address(context).resume();
}

FILETIME RelativeDueTime(DWORD milliseconds) {
    ULARGE_INTEGER due;
    // Negative means relative, in 100-nanosecond units: 250 ms gives -2,500,000.
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(milliseconds) * 10000LL);
    return FILETIME{due.LowPart, due.HighPart};
}
}  // namespace

void ResumeOnPool(std::coroutine_handle<> h) noexcept {
    // When submission fails the coroutine resumes inline on this thread.
    if (!TrySubmitThreadpoolCallback(&ResumeCallback, h.address(), nullptr)) h.resume();
}

void PoolObjectAwaiter::OnFired() noexcept {
    int expected = kPending;
    if (outcome_.compare_exchange_strong(expected, kFired, std::memory_order_acq_rel)) Arrive(true);
}

void PoolObjectAwaiter::OnCancelled() noexcept {
    int expected = kPending;
    if (outcome_.compare_exchange_strong(expected, kCancelled, std::memory_order_acq_rel)) Arrive(false);
}

void PoolObjectAwaiter::Arrive(bool fromPoolCallback) noexcept {
    // Only the last arrival goes on; the earlier ones return without touching the coroutine.
    if (pending_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (fromPoolCallback) {
        // Recorded so ResumeCommon does not wait for this very callback, which would never return.
        resumedInCallback_ = true;
        handle_.resume();
    } else {
        ResumeOnPool(handle_);
    }
}

bool PoolObjectAwaiter::SuspendCommon(std::coroutine_handle<> h) {
    handle_ = h;
    // Already cancelled: the coroutine goes on at once without Start, so the pool object stays
    // null and StopAndWait returns early.
    if (token_.IsCancellationRequested()) {
        outcome_.store(kCancelled, std::memory_order_release);
        return false;
    }
    Start();
    // Register may call OnCancelled at once on this thread; Arrive(false) still hands the
    // resumption to the pool.
    if (token_.CanBeCanceled()) registration_ = token_.Register([this] { OnCancelled(); });
    // Setup is done; whoever arrives last resumes. Never on the caller's own thread.
    Arrive(false);
    return true;
}

void PoolObjectAwaiter::ResumeCommon() {
    // The pool object is closed before unregistering, so no callback can reach this awaiter after
    // it resumes.
    if (resumedInCallback_) {
        CloseFromCallback();
    } else {
        StopAndWait();
    }
    registration_.Unregister();
    if (outcome_.load(std::memory_order_acquire) == kCancelled) throw OperationCanceledError();
}

}  // namespace detail

void CALLBACK WaitForHandle::Callback(PTP_CALLBACK_INSTANCE, void* context, PTP_WAIT, TP_WAIT_RESULT result) noexcept {
    auto* self = static_cast<WaitForHandle*>(context);
    int expected = kPending;
    if (self->outcome_.compare_exchange_strong(expected, kFired, std::memory_order_acq_rel)) {
        // The wait result is stored only by the callback that won outcome_.
        self->waitResult_ = result;
        self->Arrive(true);
    }
}

void WaitForHandle::Start() {
    wait_ = CreateThreadpoolWait(&WaitForHandle::Callback, this, nullptr);
    if (!wait_) ThrowLastError();
    if (timeoutMs_) {
        FILETIME due = detail::RelativeDueTime(*timeoutMs_);
        SetThreadpoolWait(wait_, waited_, &due);
    } else {
        // A null due time waits with no timeout.
        SetThreadpoolWait(wait_, waited_, nullptr);
    }
}

void WaitForHandle::StopAndWait() noexcept {
    if (!wait_) return;
    TpWaitTraits::close(std::exchange(wait_, nullptr));
}

void WaitForHandle::CloseFromCallback() noexcept {
    // Inside our own callback: a one-shot wait does not fire again; freed once the callback ends.
    if (wait_) CloseThreadpoolWait(std::exchange(wait_, nullptr));
}

void CALLBACK Delay::Callback(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) noexcept {
    static_cast<Delay*>(context)->OnFired();
}

void Delay::Start() {
    timer_ = CreateThreadpoolTimer(&Delay::Callback, this, nullptr);
    if (!timer_) ThrowLastError();
    FILETIME due = detail::RelativeDueTime(milliseconds_);
    // Period 0 makes the timer fire once.
    SetThreadpoolTimer(timer_, &due, 0, 0);
}

void Delay::StopAndWait() noexcept {
    if (!timer_) return;
    TpTimerTraits::close(std::exchange(timer_, nullptr));
}

void Delay::CloseFromCallback() noexcept {
    if (timer_) CloseThreadpoolTimer(std::exchange(timer_, nullptr));
}

namespace detail {

// Catches the task's failure into *error, then signals in both cases, so a thread blocked in
// WaitDone on the manual-reset event from CreateDoneEvent wakes when the task ends.
Task<void> AwaitAndSignalVoid(Task<void> task, std::exception_ptr* error, HANDLE event) {
    try {
        co_await std::move(task);
    } catch (...) {
        *error = std::current_exception();
    }
    SetEvent(event);
}

UniqueHandle CreateDoneEvent() {
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) ThrowLastError();
    return event;
}

void WaitDone(HANDLE event) { WaitForSingleObject(event, INFINITE); }

}  // namespace detail

}  // namespace Tarnu::Async
