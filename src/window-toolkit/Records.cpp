// Text forms and hashes of the value records.
#include "window-toolkit/Records.h"

#include "window-toolkit/NativeMethods.h"

#include <windows.h>

namespace Quollkit {

std::wstring FormatInt64(std::int64_t value) {
    if (value >= 0) return std::to_wstring(value);
    // The magnitude of INT64_MIN does not fit in a signed 64-bit value.
    std::wstring digits = std::to_wstring(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(value));
    wchar_t sign[16] = {};
    if (NativeMethods::GetLocaleInfoEx(LOCALE_NAME_USER_DEFAULT, LOCALE_SNEGATIVESIGN, sign, 16) <= 1) {
        sign[0] = L'-';
        sign[1] = L'\0';
    }
    return sign + digits;
}

}  // namespace Quollkit

namespace Quollkit::Controls {

std::wstring Point::ToString() const {
    return L"Point { X = " + FormatInt32(X) + L", Y = " + FormatInt32(Y) + L" }";
}

std::wstring Size::ToString() const {
    return L"Size { Width = " + FormatInt32(Width) + L", Height = " + FormatInt32(Height) + L" }";
}

std::int32_t ControlInitOptions::TypeHash() noexcept {
    // FNV-1a of the type's full name: fixed for the record's type on every run.
    static const std::int32_t hash = [] {
        std::uint32_t h = 2166136261u;
        for (const char* p = "Quollkit.Controls.ControlInitOptions"; *p; ++p) {
            h ^= static_cast<unsigned char>(*p);
            h *= 16777619u;
        }
        return static_cast<std::int32_t>(h);
    }();
    return hash;
}

std::int32_t ControlInitOptions::GetHashCode() const noexcept {
    return HashCombine(HashCombine(TypeHash(), Position.GetHashCode()), Size.GetHashCode());
}

std::wstring ControlInitOptions::ToString() const {
    return L"ControlInitOptions { Position = " + Position.ToString() + L", Size = " + Size.ToString() + L" }";
}

}  // namespace Quollkit::Controls
