// A controller for one Windows service: resolves its names, reads and remembers its state and
// its dependents, starts it and stops it together with the services that depend on it.
// It lives for one engine operation and closes every handle it opened.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Tarnu::TarnuDB::Installer {

// The service-manager calls the controller makes, one to one with advapi32, plus the clock and
// the pause of the dependent wait. A failing call leaves its code as the thread's last error,
// as the platform does. Platform() forwards to the system; tests put a fake in its place
// (Wine lists no dependent services).
class ServiceControlApi {
public:
    virtual ~ServiceControlApi() = default;

    virtual SC_HANDLE OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName, DWORD access) = 0;
    virtual SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, DWORD access) = 0;
    virtual BOOL CloseServiceHandle(SC_HANDLE handle) = 0;
    virtual BOOL GetServiceKeyNameW(SC_HANDLE manager, const wchar_t* displayName, wchar_t* buffer, DWORD* chars) = 0;
    virtual BOOL GetServiceDisplayNameW(SC_HANDLE manager, const wchar_t* serviceName, wchar_t* buffer, DWORD* chars) = 0;
    virtual BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) = 0;
    virtual BOOL StartServiceW(SC_HANDLE service, DWORD argCount, const wchar_t** args) = 0;
    virtual BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) = 0;
    virtual BOOL EnumDependentServicesW(SC_HANDLE service, DWORD state, ENUM_SERVICE_STATUSW* buffer,
                                        DWORD bufferSize, DWORD* bytesNeeded, DWORD* count) = 0;
    // Milliseconds on the system clock (UTC), for the dependent's stop limit.
    virtual ULONGLONG SystemTimeMs() = 0;
    // Blocks the calling thread (the dependent wait).
    virtual void Sleep(DWORD milliseconds) = 0;

    static std::shared_ptr<ServiceControlApi> Platform();
};

class ServiceController {
public:
    static constexpr DWORD kPollMs = 250;
    static constexpr ULONGLONG kDependentStopLimitMs = 30'000;

    // A service known by its key name or its display name; machineName "." is this machine.
    ServiceController(std::shared_ptr<ServiceControlApi> api, std::wstring name, std::wstring machineName = L".");
    ~ServiceController();
    ServiceController(const ServiceController&) = delete;
    ServiceController& operator=(const ServiceController&) = delete;

    const std::wstring& MachineName() const noexcept { return machineName_; }
    const std::wstring& ServiceName();  // the key name
    const std::wstring& DisplayName();

    // The remembered state, or the service manager's when none is remembered.
    DWORD Status();
    // Forgets the remembered state and dependents.
    void Refresh();
    void Start();
    // Stops the running dependents first (each within the limit), then sends the stop control.
    void Stop();
    // Listed once and kept until a refresh.
    const std::vector<std::unique_ptr<ServiceController>>& DependentServices();

private:
    class Handle;
    // A dependent, whose names the listing already gives.
    ServiceController(std::shared_ptr<ServiceControlApi> api, std::wstring machineName, std::wstring keyName,
                      std::wstring displayName);

    SC_HANDLE Manager();
    void ResolveNames();
    Handle OpenService(DWORD access);
    void WaitForDependentToStop(ServiceController& dependent);

    std::shared_ptr<ServiceControlApi> api_;
    std::wstring machineName_;
    std::wstring givenName_;
    std::wstring keyName_;
    std::wstring displayName_;
    bool namesResolved_ = false;
    SC_HANDLE manager_ = nullptr;
    std::optional<DWORD> status_;
    std::optional<std::vector<std::unique_ptr<ServiceController>>> dependents_;
};

}  // namespace Tarnu::TarnuDB::Installer
