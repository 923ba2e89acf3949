// Fonts (never released) and brushes (released once, when owned).
#include "window-toolkit/Drawing.h"

#include "async/errors.h"
#include "window-toolkit/NativeMethods.h"

namespace Quollkit {

namespace {
// Written once by the entry point before any window exists, then only read.
std::shared_ptr<Font>& DefaultFontSlot() {
    static std::shared_ptr<Font> font =
        std::make_shared<Font>(static_cast<HFONT>(NativeMethods::GetStockObject(DEFAULT_GUI_FONT)));
    return font;
}
}  // namespace

std::shared_ptr<Font> Font::Create(const std::optional<std::wstring>& faceName, int height, int weight) {
    HFONT handle = NativeMethods::CreateFontW(height, 0, 0, 0, weight, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0,
                                              faceName ? faceName->c_str() : nullptr);
    if (!handle) throw Tarnu::Error(L"");
    return std::make_shared<Font>(handle);
}

std::shared_ptr<Font> Font::Default() { return DefaultFontSlot(); }

void Font::Default(std::shared_ptr<Font> font) { DefaultFontSlot() = std::move(font); }

}  // namespace Quollkit

namespace Quollkit::Drawing {

void Brush::DisposeCore() noexcept {
    if (disposed_) return;
    if (ownsHandle_) NativeMethods::DeleteObject(handle_);
    disposed_ = true;
}

}  // namespace Quollkit::Drawing
