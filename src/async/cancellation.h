// Cancellation: a source that cancels, tokens that observe, registrations that can be removed,
// sources linked to parent tokens, and cancel-after timers on the thread pool.
#pragma once

#include "handles.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

namespace Tarnu::Async {

namespace detail {
class CancellationState;
}

class CancellationRegistration {
public:
    CancellationRegistration() noexcept = default;
    CancellationRegistration(std::shared_ptr<detail::CancellationState> state, unsigned long long id) noexcept
        : state_(std::move(state)), id_(id) {}
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;
    CancellationRegistration(CancellationRegistration&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
    ~CancellationRegistration() { Unregister(); }

    // Removes the callback. When it is running on another thread right now, waits until it
    // has returned, so whatever it touches may be freed afterwards. True when it was removed
    // before it could run.
    bool Unregister() noexcept;

private:
    std::shared_ptr<detail::CancellationState> state_;
    unsigned long long id_ = 0;
};

class CancellationToken {
public:
    // The token that is never cancelled.
    CancellationToken() noexcept = default;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) noexcept : state_(std::move(state)) {}
    static CancellationToken None() noexcept { return {}; }

    bool CanBeCanceled() const noexcept { return static_cast<bool>(state_); }
    bool IsCancellationRequested() const noexcept;
    // Throws OperationCanceledError when cancelled.
    void ThrowIfCancellationRequested() const;

    // Runs the callback once on the cancelling thread; at once, on this thread, when the token
    // is already cancelled. A callback must not throw.
    [[nodiscard]] CancellationRegistration Register(std::function<void()> callback) const;

private:
    std::shared_ptr<detail::CancellationState> state_;
};

class CancellationTokenSource {
public:
    CancellationTokenSource();
    // Cancelled when either parent is. Stops listening to them when this source goes.
    static CancellationTokenSource CreateLinked(const CancellationToken& first, const CancellationToken& second);

    CancellationTokenSource(const CancellationTokenSource&) = delete;
    CancellationTokenSource& operator=(const CancellationTokenSource&) = delete;
    CancellationTokenSource(CancellationTokenSource&&) noexcept;
    CancellationTokenSource& operator=(CancellationTokenSource&&) noexcept;
    ~CancellationTokenSource();

    CancellationToken Token() const noexcept { return CancellationToken(state_); }
    bool IsCancellationRequested() const noexcept;
    // Runs the registered callbacks on this thread, each once.
    void Cancel() noexcept;
    // Cancels after the delay, from a thread-pool timer; a later call replaces the delay.
    void CancelAfter(DWORD milliseconds);

private:
    static void CALLBACK OnTimer(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) noexcept;

    std::shared_ptr<detail::CancellationState> state_;
    std::vector<CancellationRegistration> links_;
    UniqueTpTimer timer_;
};

}  // namespace Tarnu::Async
