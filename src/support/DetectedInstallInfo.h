// What an earlier installation left on the machine, and the version values it carries.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace Tarnu::TarnuDB {

// Four signed components; build and revision may be undefined (-1), which compares below 0.
struct VersionValue {
    std::int32_t Major = 0;
    std::int32_t Minor = 0;
    std::int32_t Build = -1;
    std::int32_t Revision = -1;

    friend auto operator<=>(const VersionValue&, const VersionValue&) = default;

    // "major.minor.build" (17.12.0.1 shows as 17.12.0); none when build is undefined.
    std::optional<std::wstring> ToString3() const;
    // Every defined component, separated by full stops.
    std::wstring ToString() const;

    // Two to four full-stop separated components, each a decimal 0..2147483647 with optional
    // white space around it and an optional leading plus sign; anything else gives none.
    static std::optional<VersionValue> TryParse(std::wstring_view text);
};

class DetectedInstallInfo final {
public:
    DetectedInstallInfo(std::optional<VersionValue> version, std::optional<std::wstring> installPath,
                        std::optional<std::wstring> dataPath, std::optional<std::wstring> serviceAccount,
                        std::optional<std::int32_t> databaseVersion)
        : Version(std::move(version)),
          InstallPath(std::move(installPath)),
          DataPath(std::move(dataPath)),
          ServiceAccount(std::move(serviceAccount)),
          DatabaseVersion(databaseVersion) {}

    const std::optional<VersionValue> Version;
    const std::optional<std::wstring> InstallPath;
    const std::optional<std::wstring> DataPath;
    const std::optional<std::wstring> ServiceAccount;
    const std::optional<std::int32_t> DatabaseVersion;

    // The product version of this installer build (all four components).
    static const VersionValue CurrentVersion;

    // ---- install detection ----------------------------------------------------------------
    // Reads the service manager, the registry and files; changes nothing. Never null.
    static std::shared_ptr<const DetectedInstallInfo> Detect();
    // (install path, data path, service account) from the service's configuration.
    static std::tuple<std::optional<std::wstring>, std::optional<std::wstring>, std::optional<std::wstring>>
    GetServiceInfo();
};

}  // namespace Tarnu::TarnuDB
