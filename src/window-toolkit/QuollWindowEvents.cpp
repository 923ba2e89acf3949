// The control-event registry and InvokeAsync, the posted actions that run on the window thread.
#include "window-toolkit/QuollWindow.h"

#include "async/completion_source.h"
#include "async/errors.h"
#include "window-toolkit/NativeMethods.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace Quollkit {

using Controls::QuollNativeControl;
using Tarnu::Async::Task;
using Tarnu::Async::TaskCompletionSource;

namespace {

std::int32_t IdentityHash(const void* p) noexcept {
    auto v = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(p));
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(v ^ (v >> 32)));
}

std::atomic<std::size_t> liveInvokeHandles{0};

// Counts every handle of a posted action, so tests can see that none is left behind.
struct CountedHandle {
    CountedHandle() noexcept { liveInvokeHandles.fetch_add(1, std::memory_order_relaxed); }
    CountedHandle(const CountedHandle&) = delete;
    CountedHandle& operator=(const CountedHandle&) = delete;
    ~CountedHandle() { liveInvokeHandles.fetch_sub(1, std::memory_order_relaxed); }
};

// lParam of the posted message: keeps the action alive until the window procedure frees it.
struct ActionHandle : CountedHandle {
    explicit ActionHandle(std::function<void()> a) : action(std::move(a)) {}
    std::function<void()> action;
};

// wParam: keeps the completion source alive until InvokeAsync's continuation frees it.
struct SourceHandle : CountedHandle {
    explicit SourceHandle(std::shared_ptr<TaskCompletionSource<void>> s) : source(std::move(s)) {}
    std::shared_ptr<TaskCompletionSource<void>> source;
};

std::exception_ptr WindowGoneError() {
    return std::make_exception_ptr(
        Tarnu::ObjectDisposedError(L"The window has been destroyed; the posted action did not run."));
}

// InvokeAsync's continuation: waits for the source, frees its handle, passes the outcome on.
Task<void> AwaitSource(Task<void> sourceTask, SourceHandle* handle) {
    std::exception_ptr error;
    try {
        co_await std::move(sourceTask);
    } catch (...) {
        error = std::current_exception();
    }
    delete handle;
    if (error) std::rethrow_exception(error);
}

}  // namespace

// Posted actions not yet run, so that none is left waiting when the window goes. Guarded by a
// lock because InvokeAsync runs on any thread; the post happens under it, so an action is
// either in the table and posted, or neither. The lock is only ever held through a scoped
// guard: the table's growth can throw, and a lock left held would stop every later post and
// the window's WM_DESTROY for good.
struct QuollWindow::InvokeQueue {
    // A slim reader/writer lock in the shape std::lock_guard takes.
    struct Lock {
        SRWLOCK srw = SRWLOCK_INIT;
        void lock() noexcept { AcquireSRWLockExclusive(&srw); }
        void unlock() noexcept { ReleaseSRWLockExclusive(&srw); }
    };
    Lock lock;
    bool closed = false;
    std::vector<std::pair<ActionHandle*, SourceHandle*>> pending;
};

void QuollWindow::InitInvokeQueue() { invokeQueue_ = std::make_shared<InvokeQueue>(); }

std::size_t QuollWindow::LiveInvokeHandles() noexcept { return liveInvokeHandles.load(std::memory_order_relaxed); }

// ---- registry ----

std::int32_t QuollWindow::RegisteredEvent::GetHashCode() const noexcept {
    auto h = static_cast<std::int32_t>(static_cast<std::uint32_t>(Handle ^ (Handle >> 32)));
    return HashCombine(h, Code);
}

std::wstring QuollWindow::RegisteredEvent::ToString() const {
    return L"RegisteredEvent { Handle = " + FormatInt64(Handle) + L", Code = " + FormatInt32(Code) + L" }";
}

bool QuollWindow::EventTarget::Equals(const EventTarget& other) const noexcept {
    if (this == &other) return true;
    if (Control != other.Control) return false;
    if (Handler == other.Handler) return true;
    if (!Handler || !other.Handler || Handler->size() != other.Handler->size()) return false;
    for (std::size_t i = 0; i < Handler->size(); ++i)
        if ((*Handler)[i] != (*other.Handler)[i]) return false;
    return true;
}

std::int32_t QuollWindow::EventTarget::GetHashCode() const noexcept {
    static constexpr std::int32_t kTypeHash = 0x2F6B7A11;
    std::int32_t h = HashCombine(kTypeHash, Control ? IdentityHash(Control) : 0);
    return HashCombine(h, Handler ? IdentityHash(Handler.get()) : 0);
}

std::wstring QuollWindow::EventTarget::ToString() const {
    return L"EventTarget { Control = " + (Control ? Control->ToString() : std::wstring()) + L", Handler = " +
           (Handler ? std::wstring(L"Quollkit.EventHandler[]") : std::wstring()) + L" }";
}

void QuollWindow::RegisterEvent(QuollNativeControl* source, std::int32_t code, EventHandler handler) {
    if (!source) throw Tarnu::ArgumentNullError(L"source");
    if (!handler) throw Tarnu::ArgumentNullError(L"handler");
    RegisteredEvent key{reinterpret_cast<std::intptr_t>(source->Handle()), code};
    auto added = std::make_shared<const EventHandler>(std::move(handler));
    auto list = std::make_shared<std::vector<EventTarget::HandlerPtr>>();
    QuollNativeControl* control = source;
    if (auto it = registeredEvents_.find(key); it != registeredEvents_.end()) {
        *list = *it->second.Handler;
        control = it->second.Control;
    }
    list->push_back(std::move(added));
    registeredEvents_.insert_or_assign(key, EventTarget(control, std::move(list)));
}

void QuollWindow::RaiseEvent(HWND handle, std::int32_t code) {
    auto it = registeredEvents_.find(RegisteredEvent{reinterpret_cast<std::intptr_t>(handle), code});
    if (it == registeredEvents_.end()) return;
    // A snapshot: a handler may register more and so change the map.
    EventTarget target = it->second;
    for (const auto& handler : *target.Handler) (*handler)(*target.Control, EventArgs::Empty);
}

// ---- posted actions ----

Task<void> QuollWindow::InvokeAsync(std::function<void()> action) {
    if (!action) return Tarnu::Async::FromException<void>(std::make_exception_ptr(Tarnu::ArgumentNullError(L"action")));
    auto source = std::make_shared<TaskCompletionSource<void>>();
    Task<void> sourceTask = source->GetTask();
    auto sourceHandle = std::make_unique<SourceHandle>(std::move(source));
    auto actionHandle = std::make_unique<ActionHandle>(std::move(action));

    bool windowGone = false;
    DWORD postError = ERROR_SUCCESS;
    {
        std::lock_guard guard(invokeQueue_->lock);
        if (invokeQueue_->closed || !handle_) {
            windowGone = true;
        } else {
            invokeQueue_->pending.emplace_back(actionHandle.get(), sourceHandle.get());
            if (!NativeMethods::PostMessageW(handle_, InvokeMessage, reinterpret_cast<WPARAM>(sourceHandle.get()),
                                             reinterpret_cast<LPARAM>(actionHandle.get()))) {
                postError = GetLastError();
                invokeQueue_->pending.pop_back();
            }
        }
    }

    // Not posted: both handles go now, and the caller gets the failure, built outside the lock.
    if (windowGone) return Tarnu::Async::FromException<void>(WindowGoneError());
    if (postError != ERROR_SUCCESS)
        return Tarnu::Async::FromException<void>(std::make_exception_ptr(Tarnu::InvalidOperationError(
            L"The action could not be posted to the window: " + Tarnu::Win32Error::SystemMessage(postError))));
    actionHandle.release();
    return AwaitSource(std::move(sourceTask), sourceHandle.release());
}

bool QuollWindow::PostAction(std::function<void()> action) {
    if (!action) throw Tarnu::ArgumentNullError(L"action");
    auto actionHandle = std::make_unique<ActionHandle>(std::move(action));
    bool posted = false;
    {
        std::lock_guard guard(invokeQueue_->lock);
        if (!invokeQueue_->closed && handle_) {
            invokeQueue_->pending.emplace_back(actionHandle.get(), nullptr);
            posted = NativeMethods::PostMessageW(handle_, InvokeMessage, 0,
                                                 reinterpret_cast<LPARAM>(actionHandle.get())) != 0;
            if (!posted) invokeQueue_->pending.pop_back();
        }
    }
    if (posted) actionHandle.release();
    return posted;
}

LRESULT QuollWindow::OnInvokeMessage(WPARAM wParam, LPARAM lParam) {
    if (lParam == 0) return 0;
    auto* posted = reinterpret_cast<ActionHandle*>(lParam);
    SourceHandle* sourceHandle = nullptr;
    bool ours = false;
    // Only an action this window posted and has not yet run is touched: anything else (a
    // message from elsewhere, or one that outlived its window) is never dereferenced.
    {
        std::lock_guard guard(invokeQueue_->lock);
        for (auto it = invokeQueue_->pending.begin(); it != invokeQueue_->pending.end(); ++it) {
            if (it->first == posted) {
                sourceHandle = it->second;
                invokeQueue_->pending.erase(it);
                ours = true;
                break;
            }
        }
    }
    if (!ours) return 0;

    std::unique_ptr<ActionHandle> actionHandle(posted);  // freed on every path
    // A copy: completing the source runs the continuation, which frees its handle.
    std::shared_ptr<TaskCompletionSource<void>> source = sourceHandle ? sourceHandle->source : nullptr;
    if (!source) {
        // Nobody waits: a failure goes on to the window procedure's boundary.
        actionHandle->action();
        return 0;
    }
    std::exception_ptr failure;
    try {
        actionHandle->action();
    } catch (...) {
        failure = std::current_exception();
    }
    // Completed outside the catch: the waiter's continuation runs right here and may run a
    // message loop, which must not run while an exception is being handled.
    if (failure)
        source->TrySetException(std::move(failure));
    else
        source->TrySetResult();
    return 0;
}

void QuollWindow::MarkNativeWindowGone() noexcept {
    nativeWindowGone_ = true;
    if (!invokeQueue_) return;
    std::vector<std::pair<ActionHandle*, SourceHandle*>> drained;
    {
        std::lock_guard guard(invokeQueue_->lock);
        invokeQueue_->closed = true;
        drained.swap(invokeQueue_->pending);
    }
    // The system drops the posted messages with the window: release and fail what they carried.
    for (auto& [action, sourceHandle] : drained) {
        delete action;
        if (sourceHandle) {
            std::shared_ptr<TaskCompletionSource<void>> source = sourceHandle->source;
            std::exception_ptr error;
            try {
                error = WindowGoneError();
            } catch (...) {
                error = std::current_exception();  // could not even build the error: pass that on
            }
            // Failed outside the catch, as the waiter's continuation runs at once.
            source->TrySetException(std::move(error));
        }
    }
}

}  // namespace Quollkit
