/*
 * Wraps service-control and shell calls so that each one stores the calling thread's last error in
 * a thread-local right after it returns, and LastPlatformError reads that code back. Advapi32
 * calls go straight through the import table. CommandLineToArgvW resolves shell32's export on
 * first use and publishes the pointer through an atomic. LocalFree passes through without capture.
 */
#include "support/NativeApi.h"

#include "async/errors.h"

#include <shellapi.h>

#include <atomic>

namespace Tarnu::TarnuDB {

namespace {

// Thread-local, so one thread's call never overwrites a code another thread has yet to read. It
// stays 0 until the thread's first captured call.
thread_local DWORD t_lastPlatformError = 0;

// Runs one platform call between SetLastError(0) and the read of GetLastError(), and keeps
// the code for this thread. Nothing may run between the call and the read.
template <class Call>
auto Captured(Call call) {
    // Clearing first means a call that succeeds without setting an error stores 0 rather than an
    // older code.
    SetLastError(0);
    auto result = call();
    t_lastPlatformError = GetLastError();
    return result;
}

using CommandLineToArgvWFn = LPWSTR*(WINAPI*)(LPCWSTR, int*);

// Threads racing on the first call may each load and resolve the export, but they store the same
// pointer.
CommandLineToArgvWFn BindCommandLineToArgvW() {
    static std::atomic<CommandLineToArgvWFn> bound{nullptr};
    CommandLineToArgvWFn fn = bound.load(std::memory_order_acquire);
    if (fn != nullptr) return fn;
    // shell32 stays loaded for the life of the process once bound.
    HMODULE shell32 = LoadLibraryW(L"shell32.dll");
    if (shell32 == nullptr) ThrowLastError();
    fn = reinterpret_cast<CommandLineToArgvWFn>(
        reinterpret_cast<void*>(GetProcAddress(shell32, "CommandLineToArgvW")));
    if (fn == nullptr) ThrowLastError();
    bound.store(fn, std::memory_order_release);
    return fn;
}

}  // namespace

SC_HANDLE NativeApi::OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName,
                                    std::uint32_t desiredAccess) {
    return Captured([&] { return ::OpenSCManagerW(machineName, databaseName, desiredAccess); });
}

SC_HANDLE NativeApi::OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, std::uint32_t desiredAccess) {
    return Captured([&] { return ::OpenServiceW(manager, serviceName, desiredAccess); });
}

bool NativeApi::CloseServiceHandle(SC_HANDLE handle) {
    return Captured([&] { return ::CloseServiceHandle(handle) != FALSE; });
}

bool NativeApi::QueryServiceConfigW(SC_HANDLE service, void* buffer, std::uint32_t bufferSize,
                                    std::uint32_t* bytesNeeded) {
    // Reported even when the call fails, since an undersized buffer is how the caller learns the
    // size it needs.
    DWORD needed = 0;
    bool ok = Captured([&] {
        return ::QueryServiceConfigW(service, static_cast<LPQUERY_SERVICE_CONFIGW>(buffer), bufferSize, &needed) !=
               FALSE;
    });
    if (bytesNeeded != nullptr) *bytesNeeded = needed;
    return ok;
}

wchar_t** NativeApi::CommandLineToArgvW(const wchar_t* commandLine, std::int32_t* count) {
    // Bound outside Captured, so a failure to load shell32 throws instead of being stored as this
    // call's error.
    CommandLineToArgvWFn fn = BindCommandLineToArgvW();
    int n = 0;
    wchar_t** words = Captured([&] { return fn(commandLine, &n); });
    if (count != nullptr) *count = n;
    return words;
}

// Not captured: LastPlatformError still reports the call made before this one.
void* NativeApi::LocalFree(void* memory) {
    return ::LocalFree(static_cast<HLOCAL>(memory));
}

DWORD NativeApi::LastPlatformError() noexcept {
    return t_lastPlatformError;
}

}  // namespace Tarnu::TarnuDB
