#include "support/WindowsService.h"

#include "async/errors.h"
#include "support/NativeApi.h"

#include <cstdint>
#include <cwchar>
#include <vector>

namespace Tarnu::TarnuDB {

namespace {

constexpr std::uint32_t kConfigBufferBytes = 8192;

}  // namespace

Win32Error MakePlatformError(DWORD code) { return Win32Error(code); }

WindowsService::WindowsService(std::wstring name, UniqueScHandle service, UniqueScHandle manager) noexcept
    : Name(std::move(name)), ServiceHandle(std::move(service)), ManagerHandle(std::move(manager)) {}

WindowsService::~WindowsService() {
    Dispose(false);
}

std::unique_ptr<WindowsService> WindowsService::Open(const wchar_t* serviceName) {
    if (serviceName == nullptr) throw ArgumentNullError(L"serviceName");
    if (*serviceName == L'\0') throw ArgumentError(L"serviceName", L"The value cannot be an empty string.");

    UniqueScHandle manager(NativeApi::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) throw MakePlatformError(NativeApi::LastPlatformError());

    UniqueScHandle service(NativeApi::OpenServiceW(manager.get(), serviceName, SERVICE_ALL_ACCESS));
    if (!service) {
        // Every cause counts alike: missing, access denied, invalid name.
        NativeApi::CloseServiceHandle(manager.release());
        return nullptr;
    }
    // Should the creation fail, the owners close both handles on the way out.
    return std::unique_ptr<WindowsService>(
        new WindowsService(std::wstring(serviceName), std::move(service), std::move(manager)));
}

std::optional<std::wstring> WindowsService::BinaryPath() const {
    return QueryConfigText(true);
}

std::optional<std::wstring> WindowsService::ServiceAccount() const {
    return QueryConfigText(false);
}

std::optional<std::wstring> WindowsService::QueryConfigText(bool binaryPath) const {
    if (Disposed) throw ObjectDisposedError(L"Cannot access a disposed object. Object name: 'Tarnu.TarnuDB.WindowsService'.");
    // 8-byte aligned: the record's text members point into this same buffer.
    std::vector<std::uint64_t> buffer(kConfigBufferBytes / sizeof(std::uint64_t), 0);
    std::uint32_t needed = 0;
    // A larger configuration (ERROR_INSUFFICIENT_BUFFER) counts as unreadable: no second try.
    if (!NativeApi::QueryServiceConfigW(ServiceHandle.get(), buffer.data(), kConfigBufferBytes, &needed))
        return std::nullopt;
    const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
    const wchar_t* text = binaryPath ? config->lpBinaryPathName : config->lpServiceStartName;
    if (text == nullptr) return std::nullopt;
    return std::wstring(text);
}

void WindowsService::Dispose() {
    Dispose(true);
}

void WindowsService::Dispose(bool /*disposing*/) {
    if (Disposed) return;
    // Results are not examined: the handles count as closed either way.
    NativeApi::CloseServiceHandle(ServiceHandle.release());
    NativeApi::CloseServiceHandle(ManagerHandle.release());
    Disposed = true;
}

}  // namespace Tarnu::TarnuDB
