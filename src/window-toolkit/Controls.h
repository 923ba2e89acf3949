// The toolkit's control classes: the common base of every control and window, the native
// control with its window operations, and the four control kinds.
//
// Ownership: controls and windows are held by std::shared_ptr. A window holds its controls in
// QuollWindow::Controls for its whole life; a control's Parent is a plain, non-owning pointer
// to that window (the window outlives what it holds). Controls keep no copy of their text,
// position, size or font: every property reads or writes the native window at once. Every
// operation runs on the window thread; other threads use QuollWindow::InvokeAsync.
#pragma once

#include "window-toolkit/Drawing.h"
#include "window-toolkit/Records.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Quollkit {

class QuollWindow;

namespace Controls {
class QuollNativeControl;
}

// The shared empty event argument and the base of event arguments.
struct EventArgs {
    static const EventArgs Empty;
};

// A handler of a window's Closed event or of a control event (a click): (sender, EventArgs::Empty).
using EventHandler = std::function<void(Controls::QuollNativeControl& sender, const EventArgs& e)>;

}  // namespace Quollkit

namespace Quollkit::Controls {

class QuollControl : public std::enable_shared_from_this<QuollControl> {
public:
    QuollControl(const QuollControl&) = delete;
    QuollControl& operator=(const QuollControl&) = delete;
    virtual ~QuollControl() = default;

    // The window that holds this control; null for a top-level window. Set once.
    QuollWindow* Parent() const noexcept { return parent_; }

    // The type's full name, e.g. "Quollkit.Controls.Button".
    virtual std::wstring ToString() const = 0;

protected:
    QuollControl() = default;

private:
    friend class Quollkit::QuollWindow;
    QuollWindow* parent_ = nullptr;
};

class QuollNativeControl : public QuollControl {
public:
    // The native window handle; 0 when the window could not be created (every operation then
    // passes 0 to Win32, which does nothing).
    HWND Handle() const noexcept { return handle_; }

    // The whole window text; "" when there is none or the read fails.
    std::wstring Text() const;
    // SetWindowTextW; std::nullopt reaches Win32 as a null pointer.
    void Text(const std::optional<std::wstring>& text);

    // The window rectangle's top-left corner in the parent's client coordinates for a child
    // window, in screen coordinates for a top-level one (owned or not), as SetWindowPos takes
    // it; (0, 0) when the rectangle cannot be read.
    Point Location() const;
    void Location(Point value);

    // The outer size (border and caption included); (0, 0) when it cannot be read. Inside a
    // class derived from a control this member hides the type: name it Controls::Size there.
    Quollkit::Controls::Size Size() const;
    void Size(Quollkit::Controls::Size value);

    // WM_SETFONT with redraw; null for no font. There is no getter.
    void Font(const std::shared_ptr<Quollkit::Font>& font);

    bool Enabled() const;
    void Enabled(bool value);

    // SendMessageW on this control's window. (With windows.h's UNICODE mapping this member is
    // spelled SendMessageW in the binary; callers write SendMessage.)
    LRESULT SendMessage(UINT message, WPARAM wParam, LPARAM lParam);

    // GetWindowRect in screen coordinates; all zero when the call fails.
    RECT GetWindowRectangle() const;

    // One-shot anchor layout in the parent's client area; nothing without a parent. Containers
    // override it to lay out their own controls after themselves.
    virtual void ApplyAnchor(Anchor anchor, Margins margins);

    // Forwards the registration to the parent window; does nothing without a parent.
    virtual void RegisterEvent(QuollNativeControl* source, std::int32_t code, EventHandler handler);

    std::wstring ToString() const override = 0;

protected:
    QuollNativeControl() = default;

private:
    friend class Quollkit::QuollWindow;
    HWND handle_ = nullptr;
};

class ButtonBase : public QuollNativeControl {
public:
    // The click event: `button->Click += handler;`. Adding a handler registers it with the
    // parent window for BN_CLICKED; a button without a parent ignores it. Handlers cannot be
    // removed.
    class ClickEvent {
    public:
        explicit ClickEvent(ButtonBase& owner) noexcept : owner_(owner) {}
        ClickEvent(const ClickEvent&) = delete;
        ClickEvent& operator=(const ClickEvent&) = delete;
        void Add(EventHandler handler);
        void operator+=(EventHandler handler) { Add(std::move(handler)); }

    private:
        ButtonBase& owner_;
    };

    ClickEvent Click{*this};

protected:
    ButtonBase() = default;
};

class Button final : public ButtonBase {
public:
    static constexpr const wchar_t* ClassName = L"BUTTON";
    // WS_TABSTOP; BS_PUSHBUTTON.
    static constexpr DWORD Style = 0x00010000;
    Button() = default;
    std::wstring ToString() const override { return L"Quollkit.Controls.Button"; }
};

class EditBox : public QuollNativeControl {
public:
    static constexpr const wchar_t* ClassName = L"EDIT";
    // WS_BORDER and WS_TABSTOP; single line, left aligned, ES_AUTOHSCROLL so that a text
    // longer than the box is kept whole and scrolls.
    static constexpr DWORD Style = 0x00810080;
    EditBox() = default;
    std::wstring ToString() const override { return L"Quollkit.Controls.EditBox"; }
};

class Label : public QuollNativeControl {
public:
    static constexpr const wchar_t* ClassName = L"STATIC";
    // SS_LEFT.
    static constexpr DWORD Style = 0;
    Label() = default;
    std::wstring ToString() const override { return L"Quollkit.Controls.Label"; }

    // Read by the holding window's WM_CTLCOLORSTATIC; take effect at the next paint.
    std::optional<COLORREF> TextColor;
    // The label does not dispose it; none means the window's own background brush.
    std::shared_ptr<Drawing::Brush> BackgroundBrush;
};

class ProgressBar : public QuollNativeControl {
public:
    static constexpr const wchar_t* ClassName = L"msctls_progress32";
    // The range stays the control's default, 0 to 100.
    static constexpr DWORD Style = 0;
    ProgressBar() = default;
    std::wstring ToString() const override { return L"Quollkit.Controls.ProgressBar"; }

    // PBM_SETPOS with the value sign-extended; there is no getter.
    void Value(std::int32_t value);
};

}  // namespace Quollkit::Controls
