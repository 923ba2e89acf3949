/*
 * Holds the shared state behind tokens, sources and registrations: a cancelled flag plus a list of
 * callbacks, each with its own id. The first Cancel sets the flag and runs the callbacks in
 * registration order on the cancelling thread, one at a time and outside the lock. A registration
 * made after cancellation runs its callback at once. Unregister removes a pending callback or
 * waits for a running one to finish, unless it is called from inside that callback. Linked sources
 * cancel their state through weak references, and CancelAfter points a thread-pool timer at the
 * state.
 */
#include "cancellation.h"

#include "errors.h"

#include <mutex>
#include <condition_variable>

namespace Tarnu::Async {

namespace detail {

class CancellationState {
public:
    bool IsCancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }

    // Returns 0 when the callback already ran (the token was cancelled).
    unsigned long long Add(std::function<void()>& callback) {
        {
            std::lock_guard lock(mutex_);
            if (!cancelled_.load(std::memory_order_relaxed)) {
                // Ids start at 1, so 0 can mean that the callback already ran.
                unsigned long long id = ++lastId_;
                callbacks_.push_back({id, std::move(callback)});
                return id;
            }
        }
        // Run outside the lock, so the callback may itself register or cancel without deadlocking.
        callback();
        return 0;
    }

    bool Remove(unsigned long long id) noexcept {
        std::unique_lock lock(mutex_);
        for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
            if (it->id == id) {
                callbacks_.erase(it);
                return true;
            }
        }
        // Already taken by Cancel: wait for it to finish, unless it is this thread's own call.
        if (runningId_ == id && runningThread_ != GetCurrentThreadId()) {
            finished_.wait(lock, [&] { return runningId_ != id; });
        }
        return false;
    }

    void Cancel() noexcept {
        {
            std::lock_guard lock(mutex_);
            // The exchange lets only the first Cancel run callbacks; a later call returns at once,
            // even while the first is still running them.
            if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
            runningThread_ = GetCurrentThreadId();
        }
        for (;;) {
            Entry entry;
            {
                std::lock_guard lock(mutex_);
                if (callbacks_.empty()) {
                    runningId_ = 0;
                    break;
                }
                // Each entry leaves the list before it runs, so a concurrent Remove of that id
                // finds it running and waits, rather than erasing it.
                entry = std::move(callbacks_.front());
                callbacks_.erase(callbacks_.begin());
                runningId_ = entry.id;
            }
            try {
                entry.callback();
            } catch (...) {
                // A callback must not throw; one that does cannot stop the others.
            }
            {
                std::lock_guard lock(mutex_);
                runningId_ = 0;
            }
            // Wakes any Remove waiting for the id that has just finished.
            finished_.notify_all();
        }
        finished_.notify_all();
    }

private:
    struct Entry {
        unsigned long long id = 0;
        std::function<void()> callback;
    };

    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<Entry> callbacks_;
    std::atomic<bool> cancelled_{false};
    unsigned long long lastId_ = 0;
    unsigned long long runningId_ = 0;
    DWORD runningThread_ = 0;
};

}  // namespace detail

CancellationRegistration& CancellationRegistration::operator=(CancellationRegistration&& other) noexcept {
    if (this != &other) {
        Unregister();
        state_ = std::move(other.state_);
        // The moved-from registration gets id 0, so destroying it unregisters nothing.
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

bool CancellationRegistration::Unregister() noexcept {
    bool removed = false;
    if (state_ && id_ != 0) removed = state_->Remove(id_);
    state_.reset();
    id_ = 0;
    return removed;
}

bool CancellationToken::IsCancellationRequested() const noexcept { return state_ && state_->IsCancelled(); }

void CancellationToken::ThrowIfCancellationRequested() const {
    if (IsCancellationRequested()) throw OperationCanceledError();
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const {
    // A token without state can never be cancelled; its registration is empty, and the callback
    // never runs.
    if (!state_) return {};
    unsigned long long id = state_->Add(callback);
    if (id == 0) return {};
    return CancellationRegistration(state_, id);
}

CancellationTokenSource::CancellationTokenSource() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationTokenSource::CancellationTokenSource(CancellationTokenSource&& other) noexcept = default;

CancellationTokenSource& CancellationTokenSource::operator=(CancellationTokenSource&& other) noexcept {
    if (this != &other) {
        // The old timer goes first, because its context points at the old state; clearing the
        // links unregisters from the old parents.
        timer_.reset();
        links_.clear();
        state_ = std::move(other.state_);
        links_ = std::move(other.links_);
        timer_ = std::move(other.timer_);
    }
    return *this;
}

CancellationTokenSource::~CancellationTokenSource() {
    // The timer first: its callback uses our state.
    timer_.reset();
    links_.clear();
}

CancellationTokenSource CancellationTokenSource::CreateLinked(const CancellationToken& first,
                                                              const CancellationToken& second) {
    CancellationTokenSource linked;
    std::weak_ptr<detail::CancellationState> weak = linked.state_;
    for (const CancellationToken* parent : {&first, &second}) {
        // Weak, so the parents' callbacks do not keep the linked state alive; once it is gone,
        // they do nothing.
        auto registration = parent->Register([weak] {
            if (auto state = weak.lock()) state->Cancel();
        });
        linked.links_.push_back(std::move(registration));
    }
    return linked;
}

bool CancellationTokenSource::IsCancellationRequested() const noexcept { return state_ && state_->IsCancelled(); }

void CancellationTokenSource::Cancel() noexcept {
    if (state_) state_->Cancel();
}

void CALLBACK CancellationTokenSource::OnTimer(PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER) noexcept {
    static_cast<detail::CancellationState*>(context)->Cancel();
}

void CancellationTokenSource::CancelAfter(DWORD milliseconds) {
    if (!state_ || state_->IsCancelled()) return;
    if (!timer_) {
        // The raw state pointer stays valid as long as the source's state; the destructor resets
        // the timer before state_ is released.
        timer_.reset(CreateThreadpoolTimer(&CancellationTokenSource::OnTimer, state_.get(), nullptr));
        if (!timer_) ThrowLastError();
    }
    // Relative due time in 100-ns units (negative).
    ULARGE_INTEGER due;
    // For example, 1,500 ms becomes -15,000,000 units. A second call re-arms the same timer with
    // the new due time.
    due.QuadPart = static_cast<ULONGLONG>(-static_cast<LONGLONG>(milliseconds) * 10000LL);
    FILETIME ft{due.LowPart, due.HighPart};
    SetThreadpoolTimer(timer_.get(), &ft, 0, 0);
}

}  // namespace Tarnu::Async
