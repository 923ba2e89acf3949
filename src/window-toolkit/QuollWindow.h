// The toolkit's window: one registered window class "QuollWindow" for top-level windows and
// the pages inside them, the window procedure, click-event registry, modal loop, centring, and
// InvokeAsync, the one way for other threads to run work on the window thread.
//
// Ownership: a window is owned through std::shared_ptr and is kept alive by its native window:
// the window's user data (GWLP_USERDATA) holds a link with a strong reference to the object,
// released when the window receives WM_DESTROY. QuollWindow::Create<T>(...) is the only way to
// make a window: every window constructor takes a CreateKey that only Create can make. A window
// stays alive while its native window exists even when nothing else refers to it, and lives on
// after WM_DESTROY only as long as something else holds it. The window procedure also holds
// the object for the length of each message, so a window destroyed from inside one of its own
// handlers stays valid until that handler returns; ShowDialog holds it until it returns.
//
// Failures: no Win32 result is treated as a failure except a font that cannot be created. A
// window that cannot be created has Handle() 0 and no link; its operations do nothing,
// ShowDialog returns at once and InvokeAsync fails. An exception that escapes a Closing,
// Closed or click handler, or a posted action that nobody waits for, stops at the window
// procedure: it is reported (OutputDebugStringW and a message box, or the reporter set with
// SetUnhandledErrorReporter) and the window goes on working; it never unwinds through
// DispatchMessageW or SendMessageW.
#pragma once

#include "async/task.h"
#include "window-toolkit/Controls.h"
#include "window-toolkit/HandlerList.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Quollkit {

// The argument of OnClosing and of the Closing handlers: set Cancel to keep the window open.
struct ClosingEventArgs : EventArgs {
    bool Cancel = false;
};

using ClosingEventHandler = std::function<void(Controls::QuollNativeControl& sender, ClosingEventArgs& e)>;

class QuollWindow : public Controls::QuollNativeControl {
public:
    // The private message that carries a posted action (WM_USER + 10).
    static constexpr UINT InvokeMessage = WM_USER + 10;
    static constexpr const wchar_t* WindowClassName = L"QuollWindow";
    // WS_CHILD, WS_VISIBLE and WS_CLIPCHILDREN.
    static constexpr DWORD ChildStyle = 0x52000000;
    // WS_CAPTION, WS_SYSMENU and WS_MINIMIZEBOX; created hidden.
    static constexpr DWORD TopLevelStyle = 0x00CA0000;

protected:
    // Only Create makes one, so no window exists that Create did not make. A class derived from
    // QuollWindow takes it as its constructors' first parameter and passes it on.
    class CreateKey {
        friend class QuollWindow;
        explicit CreateKey() = default;
    };

public:
    // Creates the native window at once, at (0, 0) with size 640 x 480: a visible child of
    // parent when child is set, else a hidden top-level window (owned by parent when given).
    QuollWindow(CreateKey key, QuollWindow* parent, bool child);
    ~QuollWindow() override;

    // Makes a window (or a class derived from it) from the constructor's other arguments, and
    // hands the native window's link its strong reference.
    template <class T, class... Args>
    static std::shared_ptr<T> Create(Args&&... args) {
        auto window = std::make_shared<T>(CreateKey(), std::forward<Args>(args)...);
        window->HoldFromLink();
        return window;
    }

    // The window's child controls in the order added; never shrinks. Pages are appended by
    // their owner.
    std::vector<std::shared_ptr<Controls::QuollControl>> Controls;
    // The stock white brush, not owned. Paints the client area and the labels' background.
    std::shared_ptr<Drawing::Brush> BackgroundBrush;

    // Raised by OnClosing when the window is asked to close.
    HandlerList<Controls::QuollNativeControl&, ClosingEventArgs&> Closing;
    // Raised when a close goes ahead, before the native window is destroyed. Add returns a
    // token for Remove; both are safe from any thread.
    HandlerList<Controls::QuollNativeControl&, const EventArgs&> Closed;

    // ShowWindow(SW_SHOWNORMAL).
    void Show();
    // Shows the window and runs the modal message loop until it is closed, its native window is
    // destroyed in any other way (DestroyWindow, its owner destroyed), or GetMessageW returns 0
    // or less. Disables the parent meanwhile if it was enabled, and then enables and focuses it
    // again. Holds the window and its parent until it returns.
    void ShowDialog();
    // Moves the window by the work-area rule: ((right - width) / 2, (bottom - height) / 2).
    void CenterToScreen();
    // GetClientRect's right and bottom; (0, 0) when the call fails.
    Quollkit::Controls::Size ClientSize() const;

    // The work-area rule of CenterToScreen: signed 32-bit divisions truncating toward zero.
    static Quollkit::Controls::Point CenteredLocation(const RECT& workArea, Quollkit::Controls::Size outer) noexcept;

    // Raises Closing with (this window, e) when it has handlers.
    virtual void OnClosing(ClosingEventArgs& e);

    // Stores a handler for (source's handle, code). Fails at the call with
    // Tarnu::ArgumentNullError naming "source" or "handler".
    void RegisterEvent(Controls::QuollNativeControl* source, std::int32_t code, EventHandler handler) override;
    // Calls the handlers registered for (handle, code) in order, with the first registered
    // control as sender. Nothing happens when none are registered.
    void RaiseEvent(HWND handle, std::int32_t code);

    // Runs action on the window thread, from any thread (the window thread included: the action
    // then runs later, never within the call). The returned task completes once the action has
    // run, or fails with its error; whoever awaits it continues on the window thread, inside
    // the handling of the posted message, unless the task had already completed when the wait
    // began. A null action gives a task that has already failed with ArgumentNullError naming
    // "action". When the window has no native window (its creation failed, or it was
    // destroyed) or is destroyed before the action runs, the task fails with
    // Tarnu::ObjectDisposedError; when PostMessageW fails, with Tarnu::InvalidOperationError
    // carrying the system's reason. The action is then released without running.
    Tarnu::Async::Task<void> InvokeAsync(std::function<void()> action);

    // Creates a control of kind T (Button, EditBox, Label, ProgressBar) at the options'
    // position and size, with Font::Default, and appends it to Controls.
    template <class T>
    std::shared_ptr<T> CreateControl(const Quollkit::Controls::ControlInitOptions& options) {
        auto control = std::make_shared<T>();
        AttachControl(*control, control, T::ClassName, T::Style, options);
        return control;
    }

    // The class window procedure.
    static LRESULT CALLBACK StaticWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept;

    // The key of the control-event registry.
    struct RegisteredEvent {
        std::intptr_t Handle = 0;
        std::int32_t Code = 0;

        friend bool operator==(const RegisteredEvent&, const RegisteredEvent&) noexcept = default;
        // low 32 bits of (Handle ^ (Handle >> 32)) * M + Code, wrapping.
        std::int32_t GetHashCode() const noexcept;
        // "RegisteredEvent { Handle = 1234, Code = 0 }"
        std::wstring ToString() const;
        struct Hash {
            std::size_t operator()(const RegisteredEvent& e) const noexcept {
                return static_cast<std::uint32_t>(e.GetHashCode());
            }
        };
    };

    // A registry entry; immutable (a registration replaces the whole entry).
    class EventTarget {
    public:
        using HandlerPtr = std::shared_ptr<const EventHandler>;
        using HandlerListPtr = std::shared_ptr<const std::vector<HandlerPtr>>;

        EventTarget(Controls::QuollNativeControl* control, HandlerListPtr handlers) noexcept
            : Control(control), Handler(std::move(handlers)) {}

        // The sender of every handler: the control of the first registration for the key.
        Controls::QuollNativeControl* Control;
        // Never empty, in registration order.
        HandlerListPtr Handler;

        // Same control and the same handler objects in the same order.
        bool Equals(const EventTarget& other) const noexcept;
        std::int32_t GetHashCode() const noexcept;
        // "EventTarget { Control = Quollkit.Controls.Button, Handler = Quollkit.EventHandler[] }"
        std::wstring ToString() const;
    };

    const std::unordered_map<RegisteredEvent, EventTarget, RegisteredEvent::Hash>& RegisteredEvents() const noexcept {
        return registeredEvents_;
    }

    // Where an exception that escapes a handler or an unawaited posted action goes. The default
    // writes it with OutputDebugStringW and shows it in a message box owned by the window.
    using UnhandledErrorReporter = std::function<void(QuollWindow& window, const std::wstring& description)>;
    static void SetUnhandledErrorReporter(UnhandledErrorReporter reporter);

    // Handles of posted actions and completion sources now allocated, process-wide (a
    // diagnostic: 0 once every posted action has run or been released).
    static std::size_t LiveInvokeHandles() noexcept;

    std::wstring ToString() const override { return L"Quollkit.QuollWindow"; }

protected:
    // The instance window procedure.
    virtual LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam);

    // Posts action without a completion source (wParam 0): it runs on the window thread and an
    // exception it throws is reported like a handler's. False when it could not be posted
    // (the action is then released without running).
    bool PostAction(std::function<void()> action);

private:
    struct Link;
    struct InvokeQueue;

    static void EnsureClassRegistered();
    void SetIconFromExecutable();
    void HoldFromLink();
    void AttachControl(Controls::QuollNativeControl& control, std::shared_ptr<Controls::QuollControl> owner,
                       const wchar_t* className, DWORD style, const Quollkit::Controls::ControlInitOptions& options);
    LRESULT OnInvokeMessage(WPARAM wParam, LPARAM lParam);
    LRESULT OnCtlColorStatic(WPARAM wParam, LPARAM lParam);
    void InitInvokeQueue();
    // The native window is gone (or never existed): fail every waiting posted action.
    void MarkNativeWindowGone() noexcept;
    void ReportUnhandled(std::exception_ptr error) noexcept;

    Link* link_ = nullptr;
    std::shared_ptr<InvokeQueue> invokeQueue_;  // shared_ptr: the type is complete only in its own file
    std::unordered_map<RegisteredEvent, EventTarget, RegisteredEvent::Hash> registeredEvents_;
    bool nativeWindowGone_ = false;
};

}  // namespace Quollkit

namespace Quollkit::Controls {

// A QuollWindow created as a child; the installer's pages derive from it.
class UserControl : public QuollWindow {
public:
    static constexpr const wchar_t* ClassName = L"QuollWindow";
    // WS_VISIBLE and WS_CLIPCHILDREN.
    static constexpr DWORD Style = 0x12000000;

    UserControl(CreateKey key, QuollWindow* parent) : QuollWindow(key, parent, true) {}
    std::wstring ToString() const override { return L"Quollkit.Controls.UserControl"; }
};

}  // namespace Quollkit::Controls
