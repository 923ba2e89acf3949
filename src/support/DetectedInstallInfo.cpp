/*
 * Builds the installer's own version from four build-time macros and formats version values as
 * text, leaving out undefined components.
 */
#include "DetectedInstallInfo.h"

namespace Tarnu::TarnuDB {

const VersionValue DetectedInstallInfo::CurrentVersion{TARNU_VERSION_MAJOR, TARNU_VERSION_MINOR, TARNU_VERSION_BUILD,
                                                       TARNU_VERSION_REVISION};

std::optional<std::wstring> VersionValue::ToString3() const {
    if (Build < 0) return std::nullopt;
    return std::to_wstring(Major) + L"." + std::to_wstring(Minor) + L"." + std::to_wstring(Build);
}

std::wstring VersionValue::ToString() const {
    std::wstring text = std::to_wstring(Major) + L"." + std::to_wstring(Minor);
    if (Build >= 0) {
        text += L"." + std::to_wstring(Build);
        // Revision appears only after a defined build: {17, 12, -1, 5} prints as "17.12".
        if (Revision >= 0) text += L"." + std::to_wstring(Revision);
    }
    return text;
}

}  // namespace Tarnu::TarnuDB
