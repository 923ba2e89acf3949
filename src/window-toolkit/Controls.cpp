// Operations of every native control: each acts on the native window at once.
#include "window-toolkit/Controls.h"

#include "window-toolkit/NativeMethods.h"
#include "window-toolkit/QuollWindow.h"

#include <commctrl.h>

#include <vector>

namespace Quollkit {

const EventArgs EventArgs::Empty{};

}  // namespace Quollkit

namespace Quollkit::Controls {

namespace {
// The text read's buffer, reused so that only the resulting text is allocated. Controls are
// used on the window thread only; one buffer per thread keeps that true without a lock.
std::vector<wchar_t>& TextBuffer() {
    thread_local std::vector<wchar_t> buffer;
    return buffer;
}
}  // namespace

std::wstring QuollNativeControl::Text() const {
    int length = NativeMethods::GetWindowTextLengthW(handle_);
    if (length <= 0) return std::wstring();
    std::vector<wchar_t>& buffer = TextBuffer();
    if (buffer.size() < static_cast<std::size_t>(length) + 1) buffer.resize(static_cast<std::size_t>(length) + 1);
    int copied = NativeMethods::GetWindowTextW(handle_, buffer.data(), static_cast<int>(buffer.size()));
    if (copied <= 0) return std::wstring();
    return std::wstring(buffer.data(), static_cast<std::size_t>(copied));
}

void QuollNativeControl::Text(const std::optional<std::wstring>& text) {
    NativeMethods::SetWindowTextW(handle_, text ? text->c_str() : nullptr);
}

RECT QuollNativeControl::GetWindowRectangle() const {
    RECT rect{};
    if (!NativeMethods::GetWindowRect(handle_, &rect)) rect = RECT{};
    return rect;
}

Point QuollNativeControl::Location() const {
    RECT rect{};
    if (!NativeMethods::GetWindowRect(handle_, &rect)) return Point{};
    POINT corner{rect.left, rect.top};
    // Only a child window is placed in its parent's client area; an owned top-level window,
    // which has a Parent too, is placed on the screen, as the setter takes it.
    QuollWindow* parent = Parent();
    if (parent && (NativeMethods::GetWindowLongPtrW(handle_, GWL_STYLE) & WS_CHILD))
        NativeMethods::MapWindowPoints(nullptr, parent->Handle(), &corner, 1);
    return Point{corner.x, corner.y};
}

void QuollNativeControl::Location(Point value) {
    NativeMethods::SetWindowPos(handle_, nullptr, value.X, value.Y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

Quollkit::Controls::Size QuollNativeControl::Size() const {
    RECT rect = GetWindowRectangle();
    return Quollkit::Controls::Size{rect.right - rect.left, rect.bottom - rect.top};
}

void QuollNativeControl::Size(Quollkit::Controls::Size value) {
    NativeMethods::SetWindowPos(handle_, nullptr, 0, 0, value.Width, value.Height, SWP_NOMOVE | SWP_NOZORDER);
}

void QuollNativeControl::Font(const std::shared_ptr<Quollkit::Font>& font) {
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(font ? font->Handle() : nullptr), 1);
}

bool QuollNativeControl::Enabled() const { return NativeMethods::IsWindowEnabled(handle_) != 0; }

void QuollNativeControl::Enabled(bool value) { NativeMethods::EnableWindow(handle_, value); }

LRESULT QuollNativeControl::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    return NativeMethods::SendMessageW(handle_, message, wParam, lParam);
}

void QuollNativeControl::ApplyAnchor(Anchor anchor, Margins margins) {
    QuollWindow* parent = Parent();
    if (!parent) return;
    const Quollkit::Controls::Size client = parent->ClientSize();
    const Quollkit::Controls::Size own = Size();

    const auto [x, y, width, height] = PlaceByAnchor(anchor, margins, client, own);

    // Move first, then resize: two calls, each only when something changes.
    if (x || y) {
        Point current = Location();
        Location(Point{x.value_or(current.X), y.value_or(current.Y)});
    }
    if (width || height) Size(Quollkit::Controls::Size{width.value_or(own.Width), height.value_or(own.Height)});
}

void QuollNativeControl::RegisterEvent(QuollNativeControl* source, std::int32_t code, EventHandler handler) {
    if (QuollWindow* parent = Parent()) parent->RegisterEvent(source, code, std::move(handler));
}

void ButtonBase::ClickEvent::Add(EventHandler handler) {
    if (QuollWindow* parent = owner_.Parent()) parent->RegisterEvent(&owner_, BN_CLICKED, std::move(handler));
}

void ProgressBar::Value(std::int32_t value) {
    SendMessage(PBM_SETPOS, static_cast<WPARAM>(static_cast<std::intptr_t>(value)), 0);
}

}  // namespace Quollkit::Controls
