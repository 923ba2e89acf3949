// QuollWindow: construction, the object link, the window procedures, the modal loop and
// centring.
#include "window-toolkit/QuollWindow.h"

#include "async/errors.h"
#include "window-toolkit/NativeMethods.h"

#include <shellapi.h>

#include <utility>
#include <vector>

namespace Quollkit {

using Controls::ControlInitOptions;
using Controls::QuollNativeControl;

// The native window's user data: a strong reference to its object, released at WM_DESTROY.
// The mark tells a link of ours from any other value.
struct QuollWindow::Link {
    static constexpr std::uint32_t kMark = 0x51574C4Bu;
    std::uint32_t mark = kMark;
    QuollWindow* window = nullptr;
    std::shared_ptr<QuollWindow> keepAlive;
};

namespace {

bool classRegistered = false;

QuollWindow::UnhandledErrorReporter& Reporter() {
    static QuollWindow::UnhandledErrorReporter reporter;
    return reporter;
}

}  // namespace

QuollWindow::QuollWindow(CreateKey, QuollWindow* parent, bool child) : invokeQueue_(nullptr) {
    BackgroundBrush = std::make_shared<Drawing::Brush>(
        static_cast<HBRUSH>(NativeMethods::GetStockObject(WHITE_BRUSH)), false);
    InitInvokeQueue();
    EnsureClassRegistered();
    HWND hwnd = NativeMethods::CreateWindowExW(0, WindowClassName, nullptr, child ? ChildStyle : TopLevelStyle, 0, 0,
                                               640, 480, parent ? parent->Handle() : nullptr, nullptr, nullptr,
                                               nullptr);
    handle_ = hwnd;
    parent_ = parent;
    if (hwnd) {
        // Messages sent while CreateWindowExW ran found no link and went to DefWindowProcW.
        link_ = new Link();
        link_->window = this;
        NativeMethods::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(link_));
    } else {
        // No native window: no link to leak, and nothing will ever be posted to it.
        MarkNativeWindowGone();
    }
    if (!child) SetIconFromExecutable();
}

QuollWindow::~QuollWindow() {
    // The link holds every window that Create finished, so one still linked here is a window
    // whose constructor failed inside Create: unlink it so no message reaches a dead object,
    // and destroy its native window (and the pages inside it) rather than leave it orphaned.
    if (link_) {
        if (NativeMethods::GetWindowLongPtrW(handle_, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(link_))
            NativeMethods::SetWindowLongPtrW(handle_, GWLP_USERDATA, 0);
        delete link_;
        link_ = nullptr;
        NativeMethods::DestroyWindow(handle_);
    }
    MarkNativeWindowGone();
}

void QuollWindow::EnsureClassRegistered() {
    if (classRegistered) return;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.style = 0;
    windowClass.lpfnWndProc = &QuollWindow::StaticWndProc;
    windowClass.hInstance = nullptr;
    windowClass.hCursor = NativeMethods::LoadCursorW(nullptr, 32512);  // IDC_ARROW
    windowClass.hbrBackground = nullptr;                               // WM_PAINT paints it
    windowClass.lpszClassName = WindowClassName;
    NativeMethods::RegisterClassExW(&windowClass);
    // Set whether or not it worked: never retried.
    classRegistered = true;
}

void QuollWindow::SetIconFromExecutable() {
    // Room for the longest path the shell may write back, and at least one NUL after ours.
    constexpr DWORD kCapacity = 32768;
    std::vector<wchar_t> path(kCapacity + 1, L'\0');
    DWORD length = NativeMethods::GetModuleFileNameW(nullptr, path.data(), kCapacity);
    if (length == 0 || length >= kCapacity) return;
    WORD index = 0;
    HICON icon = NativeMethods::ExtractAssociatedIconW(NativeMethods::GetModuleHandleW(nullptr), path.data(), &index);
    if (icon) SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

void QuollWindow::HoldFromLink() {
    if (link_) link_->keepAlive = std::static_pointer_cast<QuollWindow>(shared_from_this());
}

void QuollWindow::Show() { NativeMethods::ShowWindow(handle_, SW_SHOWNORMAL); }

void QuollWindow::ShowDialog() {
    // Without a native window nothing could ever close the loop.
    if (!handle_ || nativeWindowGone_) return;
    // The native window's link may be all that holds this window (and its parent), and it lets
    // go at WM_DESTROY, inside the loop: the clean-up below still needs both.
    const std::shared_ptr<QuollWindow> self = std::static_pointer_cast<QuollWindow>(shared_from_this());
    QuollWindow* parent = Parent();
    const std::shared_ptr<QuollWindow> holdParent =
        parent ? std::static_pointer_cast<QuollWindow>(parent->shared_from_this()) : nullptr;
    bool closed = false;
    Show();
    bool disabledParent = false;
    if (parent && parent->Enabled()) {
        parent->Enabled(false);
        disabledParent = true;
    }
    auto token = Closed.Add([&closed](QuollNativeControl&, const EventArgs&) { closed = true; });
    struct Restore {
        QuollWindow* self;
        QuollWindow* parent;
        bool disabledParent;
        HandlerList<QuollNativeControl&, const EventArgs&>::Token token;
        ~Restore() {
            self->Closed.Remove(token);
            if (disabledParent) {
                parent->Enabled(true);
                NativeMethods::SetFocus(parent->Handle());
            }
        }
    } restore{this, parent, disabledParent, token};

    MSG msg;
    // WM_DESTROY without a close (DestroyWindow from a handler, the owner destroyed) ends the
    // loop too: no close message and no WM_QUIT may ever come.
    while (!closed && !nativeWindowGone_) {
        msg = MSG{};
        if (NativeMethods::GetMessageW(&msg, nullptr, 0, 0) <= 0) break;
        if (!NativeMethods::IsDialogMessageW(handle_, &msg)) {
            NativeMethods::TranslateMessage(&msg);
            NativeMethods::DispatchMessageW(&msg);
        }
    }
}

Controls::Point QuollWindow::CenteredLocation(const RECT& workArea, Controls::Size outer) noexcept {
    auto half = [](std::int32_t edge, std::int32_t extent) {
        // Wrapping 32-bit subtraction; C++ division truncates toward zero.
        auto difference = static_cast<std::int32_t>(static_cast<std::uint32_t>(edge) - static_cast<std::uint32_t>(extent));
        return difference / 2;
    };
    return Controls::Point{half(workArea.right, outer.Width), half(workArea.bottom, outer.Height)};
}

void QuollWindow::CenterToScreen() {
    RECT workArea{};
    if (!NativeMethods::SystemParametersInfoW(SPI_GETWORKAREA, 0, &workArea, 0)) return;
    Location(CenteredLocation(workArea, Size()));
}

Controls::Size QuollWindow::ClientSize() const {
    RECT rect{};
    NativeMethods::GetClientRect(handle_, &rect);
    return Controls::Size{rect.right, rect.bottom};
}

void QuollWindow::OnClosing(ClosingEventArgs& e) {
    if (Closing.HasHandlers()) Closing.Raise(*this, e);
}

void QuollWindow::AttachControl(QuollNativeControl& control, std::shared_ptr<Controls::QuollControl> owner,
                                const wchar_t* className, DWORD style, const ControlInitOptions& options) {
    control.handle_ = NativeMethods::CreateWindowExW(0, className, nullptr, style | WS_CHILD | WS_VISIBLE,
                                                     options.Position.X, options.Position.Y, options.Size.Width,
                                                     options.Size.Height, handle_, nullptr, nullptr, nullptr);
    control.parent_ = this;
    control.Font(Font::Default());
    Controls.push_back(std::move(owner));
}

LRESULT CALLBACK QuollWindow::StaticWndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    auto* link = reinterpret_cast<Link*>(NativeMethods::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!link || link->mark != Link::kMark) return NativeMethods::DefWindowProcW(hwnd, message, wParam, lParam);
    QuollWindow* window = link->window;

    // Hold the object for the whole message: a handler may destroy this window (and so
    // release the link) while the message is still being handled. Empty only while Create is
    // still constructing the window, on this thread.
    std::shared_ptr<QuollWindow> hold = link->keepAlive;

    LRESULT result = 0;
    std::exception_ptr escaped;
    try {
        result = window->WndProc(message, wParam, lParam);
    } catch (...) {
        escaped = std::current_exception();
    }
    // Reported outside the catch: the reporter's message box runs a message loop, which must
    // not run while an exception is being handled.
    if (escaped) window->ReportUnhandled(std::move(escaped));

    if (message == WM_DESTROY) {
        window->link_ = nullptr;
        NativeMethods::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        delete link;
        window->MarkNativeWindowGone();
    }
    return result;
}

LRESULT QuollWindow::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_DESTROY:
        return 0;
    case WM_PAINT: {
        HBRUSH brush = BackgroundBrush ? BackgroundBrush->Handle() : nullptr;
        if (!brush) return NativeMethods::DefWindowProcW(handle_, message, wParam, lParam);
        PAINTSTRUCT paint;
        HDC dc = NativeMethods::BeginPaint(handle_, &paint);
        if (!dc) return 0;
        NativeMethods::FillRect(dc, &paint.rcPaint, brush);
        NativeMethods::EndPaint(handle_, &paint);
        return 0;
    }
    case WM_CLOSE: {
        ClosingEventArgs e;
        OnClosing(e);
        if (e.Cancel) return 0;
        Closed.Raise(*this, EventArgs::Empty);
        NativeMethods::DestroyWindow(handle_);
        return 0;
    }
    case WM_COMMAND:
        RaiseEvent(reinterpret_cast<HWND>(lParam),
                   static_cast<std::int32_t>(HIWORD(static_cast<DWORD>(wParam & 0xFFFFFFFFu))));
        return 0;
    case WM_CTLCOLORSTATIC:
        return OnCtlColorStatic(wParam, lParam);
    case InvokeMessage:
        return OnInvokeMessage(wParam, lParam);
    default:
        return NativeMethods::DefWindowProcW(handle_, message, wParam, lParam);
    }
}

LRESULT QuollWindow::OnCtlColorStatic(WPARAM wParam, LPARAM lParam) {
    auto target = reinterpret_cast<HWND>(lParam);
    for (const auto& control : Controls) {
        auto* label = dynamic_cast<Controls::Label*>(control.get());
        if (!label || label->Handle() != target) continue;
        if (label->TextColor) NativeMethods::SetTextColor(reinterpret_cast<HDC>(wParam), *label->TextColor);
        const auto& brush = label->BackgroundBrush ? label->BackgroundBrush : BackgroundBrush;
        return reinterpret_cast<LRESULT>(brush ? brush->Handle() : nullptr);
    }
    return NativeMethods::DefWindowProcW(handle_, WM_CTLCOLORSTATIC, wParam, lParam);
}

void QuollWindow::ReportUnhandled(std::exception_ptr error) noexcept {
    try {
        std::wstring description = Tarnu::DescribeException(error);
        if (Reporter()) {
            Reporter()(*this, description);
            return;
        }
        std::wstring text = L"An unexpected error occurred in the window:\r\n" + description;
        NativeMethods::OutputDebugStringW((text + L"\r\n").c_str());
        // A destroyed owner would make the message box fail.
        NativeMethods::MessageBoxW(nativeWindowGone_ ? nullptr : handle_, text.c_str(), L"Unexpected error",
                                   MB_OK | MB_ICONERROR);
    } catch (...) {
        NativeMethods::OutputDebugStringW(L"An unexpected error occurred in the window, and reporting it failed.\r\n");
    }
}

void QuollWindow::SetUnhandledErrorReporter(UnhandledErrorReporter reporter) { Reporter() = std::move(reporter); }

}  // namespace Quollkit
