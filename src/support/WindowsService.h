// One open service together with the service-manager handle it was opened through. Reads the
// two configuration values detection needs; closes both handles exactly once.
#pragma once

#include "async/errors.h"
#include "async/handles.h"

#include <memory>
#include <optional>
#include <string>

namespace Tarnu::TarnuDB {

class WindowsService final {
public:
    // None when the service cannot be opened with full access, for any reason. Fails with an
    // argument error for a null or empty name, and with a Win32 error when the service manager
    // itself cannot be opened with full access.
    static std::unique_ptr<WindowsService> Open(const wchar_t* serviceName);
    static std::unique_ptr<WindowsService> Open(const std::wstring& serviceName) { return Open(serviceName.c_str()); }

    WindowsService(const WindowsService&) = delete;
    WindowsService& operator=(const WindowsService&) = delete;
    ~WindowsService();

    // The configured command line (lpBinaryPathName); each read queries the service manager.
    std::optional<std::wstring> BinaryPath() const;
    // The configured account (lpServiceStartName); each read queries the service manager.
    std::optional<std::wstring> ServiceAccount() const;

    // Closes the service handle, then the manager handle; later calls do nothing.
    void Dispose();

private:
    WindowsService(std::wstring name, UniqueScHandle service, UniqueScHandle manager) noexcept;
    void Dispose(bool disposing);
    std::optional<std::wstring> QueryConfigText(bool binaryPath) const;

    std::wstring Name;
    UniqueScHandle ServiceHandle;
    UniqueScHandle ManagerHandle;
    bool Disposed = false;
};

// A Win32 failure with the system's text for the code, as Win32Error::SystemMessage gives it.
Win32Error MakePlatformError(DWORD code);

}  // namespace Tarnu::TarnuDB
