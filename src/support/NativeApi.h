// The support library's own platform calls. Each call that can fail stores the thread's last
// error right after it, so an error raised later carries the code of the call that failed.
#pragma once

#include <windows.h>

#include <cstdint>

namespace Tarnu::TarnuDB {

class NativeApi final {
public:
    NativeApi() = delete;

    // advapi32, bound through the import table; last error captured.
    static SC_HANDLE OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName,
                                    std::uint32_t desiredAccess);
    static SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, std::uint32_t desiredAccess);
    static bool CloseServiceHandle(SC_HANDLE handle);
    static bool QueryServiceConfigW(SC_HANDLE service, void* buffer, std::uint32_t bufferSize,
                                    std::uint32_t* bytesNeeded);

    // shell32, bound by name at its first call; last error captured.
    static wchar_t** CommandLineToArgvW(const wchar_t* commandLine, std::int32_t* count);

    // kernel32; no capture.
    static void* LocalFree(void* memory);

    // The code stored by the calling thread's last captured call (0 before any).
    static DWORD LastPlatformError() noexcept;
};

}  // namespace Tarnu::TarnuDB
