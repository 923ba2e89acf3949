// GDI fonts and brushes.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

namespace Quollkit {

// A GDI font. Fonts are made once and live until the process ends: the handle is never
// deleted, so a control may keep using a font after every Font object is gone.
class Font final {
public:
    // CreateFontW(height, 0, 0, 0, weight, no italic/underline/strike-out, DEFAULT_CHARSET, ...);
    // no face name reaches Win32 as a null pointer. A font that cannot be created raises
    // Tarnu::Error with an empty message.
    static std::shared_ptr<Font> Create(const std::optional<std::wstring>& faceName, int height, int weight);

    // The font that QuollWindow::CreateControl gives every new control: first the stock
    // DEFAULT_GUI_FONT; the entry point replaces it once, before any window exists.
    static std::shared_ptr<Font> Default();
    static void Default(std::shared_ptr<Font> font);

    explicit Font(HFONT handle) noexcept : handle_(handle) {}
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    HFONT Handle() const noexcept { return handle_; }

private:
    HFONT handle_;
};

}  // namespace Quollkit

namespace Quollkit::Drawing {

// A GDI brush. It deletes its handle only when it owns it, and then exactly once: on the first
// Dispose, or when the object is destroyed undisposed. A brush that does not own its handle
// (every window's stock white brush) never deletes it.
class Brush final {
public:
    Brush(HBRUSH handle, bool ownsHandle) noexcept : handle_(handle), ownsHandle_(ownsHandle) {}
    Brush(const Brush&) = delete;
    Brush& operator=(const Brush&) = delete;
    ~Brush() { DisposeCore(); }

    HBRUSH Handle() const noexcept { return handle_; }
    bool Disposed() const noexcept { return disposed_; }
    bool OwnsHandle() const noexcept { return ownsHandle_; }

    void Dispose() noexcept { DisposeCore(); }

private:
    void DisposeCore() noexcept;

    HBRUSH handle_;
    bool ownsHandle_;
    bool disposed_ = false;
};

}  // namespace Quollkit::Drawing
