/*
 * Implements the service controller over a replaceable table of service-manager calls, where the
 * platform table forwards each call to advapi32 and the system clock. A controller opens its
 * manager connection on first need and keeps it until destruction. It resolves the given name into
 * key and display names once, and opens a service handle per operation that closes when the
 * operation returns. State and dependents are remembered until Refresh. Stop works down the
 * dependents recursively, stopping and polling each, before it sends its own stop control. Manager
 * failures are thrown as InvalidOperationError with the Win32Error nested; query failures are
 * thrown as Win32Error alone.
 */
#include "ServiceController.h"

#include "async/errors.h"

#include <exception>
#include <utility>

namespace Tarnu::TarnuDB::Installer {

namespace {

class PlatformServiceControlApi final : public ServiceControlApi {
public:
    SC_HANDLE OpenSCManagerW(const wchar_t* machineName, const wchar_t* databaseName, DWORD access) override {
        return ::OpenSCManagerW(machineName, databaseName, access);
    }
    SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, DWORD access) override {
        return ::OpenServiceW(manager, serviceName, access);
    }
    BOOL CloseServiceHandle(SC_HANDLE handle) override { return ::CloseServiceHandle(handle); }
    BOOL GetServiceKeyNameW(SC_HANDLE manager, const wchar_t* displayName, wchar_t* buffer, DWORD* chars) override {
        return ::GetServiceKeyNameW(manager, displayName, buffer, chars);
    }
    BOOL GetServiceDisplayNameW(SC_HANDLE manager, const wchar_t* serviceName, wchar_t* buffer, DWORD* chars) override {
        return ::GetServiceDisplayNameW(manager, serviceName, buffer, chars);
    }
    BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) override {
        return ::QueryServiceStatus(service, status);
    }
    BOOL StartServiceW(SC_HANDLE service, DWORD argCount, const wchar_t** args) override {
        return ::StartServiceW(service, argCount, args);
    }
    BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) override {
        return ::ControlService(service, control, status);
    }
    BOOL EnumDependentServicesW(SC_HANDLE service, DWORD state, ENUM_SERVICE_STATUSW* buffer, DWORD bufferSize,
                                DWORD* bytesNeeded, DWORD* count) override {
        return ::EnumDependentServicesW(service, state, buffer, bufferSize, bytesNeeded, count);
    }
    // FILETIME counts 100-ns ticks since 1601, so the quotient is milliseconds: 25,000,000 ticks
    // give 2,500 ms. Only differences of this value are used.
    ULONGLONG SystemTimeMs() override {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER ticks;
        ticks.LowPart = now.dwLowDateTime;
        ticks.HighPart = now.dwHighDateTime;
        return ticks.QuadPart / 10'000;
    }
    void Sleep(DWORD milliseconds) override { ::Sleep(milliseconds); }
};

// A failure of the service manager described in its own words, caused by the call's Win32 error.
[[noreturn]] void ThrowCausedBy(std::wstring message, DWORD code) {
    // Throwing and catching the Win32Error makes it the current exception, which is what
    // throw_with_nested attaches as the cause of the outer error.
    try {
        throw Win32Error(code);
    } catch (...) {
        std::throw_with_nested(InvalidOperationError(std::move(message)));
    }
}

}  // namespace

std::shared_ptr<ServiceControlApi> ServiceControlApi::Platform() {
    // A function-local static, so one platform table is made on first use (thread-safe
    // initialisation) and shared by every controller.
    static const auto platform = std::make_shared<PlatformServiceControlApi>();
    return platform;
}

// One service handle, closed through the same calls that opened it.
class ServiceController::Handle {
public:
    Handle(ServiceControlApi& api, SC_HANDLE handle) noexcept : api_(&api), handle_(handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // The moved-from handle is left null, so only one of the two ever closes it.
    Handle(Handle&& other) noexcept : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
    ~Handle() {
        if (handle_ != nullptr) api_->CloseServiceHandle(handle_);
    }
    SC_HANDLE get() const noexcept { return handle_; }

private:
    ServiceControlApi* api_;
    SC_HANDLE handle_;
};

// Names stay unresolved here; givenName_ may be either a key name or a display name until
// ResolveNames decides.
ServiceController::ServiceController(std::shared_ptr<ServiceControlApi> api, std::wstring name, std::wstring machineName)
    : api_(std::move(api)), machineName_(std::move(machineName)), givenName_(std::move(name)) {}

// Members initialise in declaration order, and givenName_ comes before keyName_, so keyName is
// copied before it is moved from.
ServiceController::ServiceController(std::shared_ptr<ServiceControlApi> api, std::wstring machineName,
                                     std::wstring keyName, std::wstring displayName)
    : api_(std::move(api)),
      machineName_(std::move(machineName)),
      givenName_(keyName),
      keyName_(std::move(keyName)),
      displayName_(std::move(displayName)),
      namesResolved_(true) {}

ServiceController::~ServiceController() {
    // Dependents first: they were listed through this controller.
    dependents_.reset();
    // Non-null only if Manager() succeeded; each dependent holds its own connection and closes it
    // itself.
    if (manager_ != nullptr) api_->CloseServiceHandle(manager_);
}

SC_HANDLE ServiceController::Manager() {
    if (manager_ == nullptr) {
        // "." becomes a null machine name, which the service manager takes as the local computer;
        // any other name is passed as given.
        const wchar_t* machine = machineName_ == L"." ? nullptr : machineName_.c_str();
        // Cleared first so that a failing call that sets no error reports 0 rather than a code
        // left by an earlier call.
        SetLastError(0);
        SC_HANDLE manager = api_->OpenSCManagerW(machine, nullptr, SC_MANAGER_CONNECT);
        DWORD code = GetLastError();
        if (manager == nullptr) {
            ThrowCausedBy(L"Cannot open Service Control Manager on computer '" + machineName_ +
                              L"'. This operation might require other privileges.",
                          code);
        }
        manager_ = manager;
    }
    return manager_;
}

// Tries the given name as a display name first. If no service has that display name, it tries it
// as a key name and looks up the display name. For example, a given key name fails the first
// lookup with ERROR_SERVICE_DOES_NOT_EXIST, the second succeeds, and keyName_ becomes the given
// name.
void ServiceController::ResolveNames() {
    if (namesResolved_) return;
    SC_HANDLE manager = Manager();

    // One lookup with a buffer that grows once the call says how much it needs. Gives the
    // found name, or the failure code.
    using Lookup = BOOL (ServiceControlApi::*)(SC_HANDLE, const wchar_t*, wchar_t*, DWORD*);
    auto lookup = [&](Lookup call, std::wstring& found) -> DWORD {
        // The call reports in size the characters it needs, without the terminator. For example,
        // 300 reported against a 257-character buffer retries with 301. A report no larger than
        // the buffer stops the loop rather than retrying forever.
        DWORD chars = 257;
        for (;;) {
            std::wstring buffer(chars, L'\0');
            DWORD size = chars;
            SetLastError(0);
            BOOL ok = (api_.get()->*call)(manager, givenName_.c_str(), buffer.data(), &size);
            DWORD code = GetLastError();
            if (ok) {
                // The buffer is larger than the name, so it is cut at the first null.
                buffer.resize(wcsnlen(buffer.c_str(), buffer.size()));
                found = std::move(buffer);
                return ERROR_SUCCESS;
            }
            if (code != ERROR_INSUFFICIENT_BUFFER || size + 1 <= chars) return code;
            chars = size + 1;
        }
    };

    std::wstring found;
    DWORD code = lookup(&ServiceControlApi::GetServiceKeyNameW, found);
    if (code == ERROR_SUCCESS) {
        keyName_ = std::move(found);
        displayName_ = givenName_;
    } else {
        // Only a missing display name falls back to the key-name lookup; any other first failure,
        // or a failure of the second lookup, is thrown with its code.
        if (code == ERROR_SERVICE_DOES_NOT_EXIST) code = lookup(&ServiceControlApi::GetServiceDisplayNameW, found);
        if (code != ERROR_SUCCESS) {
            ThrowCausedBy(L"Service '" + givenName_ + L"' was not found on computer '" + machineName_ + L"'.", code);
        }
        keyName_ = givenName_;
        displayName_ = std::move(found);
    }
    namesResolved_ = true;
}

const std::wstring& ServiceController::ServiceName() {
    ResolveNames();
    return keyName_;
}

const std::wstring& ServiceController::DisplayName() {
    ResolveNames();
    return displayName_;
}

// Each operation opens its own handle with only the access it needs; the handle closes when the
// caller's scope ends.
ServiceController::Handle ServiceController::OpenService(DWORD access) {
    ResolveNames();
    SC_HANDLE manager = Manager();
    SetLastError(0);
    SC_HANDLE service = api_->OpenServiceW(manager, keyName_.c_str(), access);
    DWORD code = GetLastError();
    if (service == nullptr) {
        ThrowCausedBy(L"Cannot open '" + keyName_ + L"' service on computer '" + machineName_ + L"'.", code);
    }
    return Handle(*api_, service);
}

DWORD ServiceController::Status() {
    // Queried once and kept until Refresh; the handle is closed again before returning.
    if (!status_) {
        Handle service = OpenService(SERVICE_QUERY_STATUS);
        SERVICE_STATUS status{};
        SetLastError(0);
        BOOL ok = api_->QueryServiceStatus(service.get(), &status);
        DWORD code = GetLastError();
        if (!ok) throw Win32Error(code);
        status_ = status.dwCurrentState;
    }
    return *status_;
}

void ServiceController::Refresh() {
    status_.reset();
    dependents_.reset();
}

void ServiceController::Start() {
    Handle service = OpenService(SERVICE_START);
    // No arguments are passed (count 0), but the array still gives the call a valid pointer.
    const wchar_t* noArgs[1] = {nullptr};
    SetLastError(0);
    BOOL ok = api_->StartServiceW(service.get(), 0, noArgs);
    DWORD code = GetLastError();
    if (!ok) ThrowCausedBy(L"Cannot start service '" + keyName_ + L"' on computer '" + machineName_ + L"'.", code);
}

const std::vector<std::unique_ptr<ServiceController>>& ServiceController::DependentServices() {
    if (!dependents_) {
        Handle service = OpenService(SERVICE_ENUMERATE_DEPENDENTS);
        DWORD needed = 0;
        DWORD count = 0;
        SetLastError(0);
        // The first call passes no buffer in order to learn the size. If it succeeds, there are no
        // dependents, and an empty list is remembered.
        BOOL ok = api_->EnumDependentServicesW(service.get(), SERVICE_STATE_ALL, nullptr, 0, &needed, &count);
        DWORD code = GetLastError();
        std::vector<std::unique_ptr<ServiceController>> list;
        if (!ok) {
            if (code != ERROR_MORE_DATA) throw Win32Error(code);
            // Records and the texts they point to share one buffer, aligned for the records.
            std::vector<ENUM_SERVICE_STATUSW> buffer((needed + sizeof(ENUM_SERVICE_STATUSW) - 1) /
                                                     sizeof(ENUM_SERVICE_STATUSW));
            count = 0;
            SetLastError(0);
            // needed is given as the buffer size; the record rounding makes the allocation at
            // least that large.
            ok = api_->EnumDependentServicesW(service.get(), SERVICE_STATE_ALL, buffer.data(), needed, &needed, &count);
            code = GetLastError();
            if (!ok) throw Win32Error(code);
            // Also bounded by the record count of the buffer, so a reported count can never index
            // past it.
            for (DWORD i = 0; i < count && i < buffer.size(); ++i) {
                const ENUM_SERVICE_STATUSW& entry = buffer[i];
                std::wstring keyName = entry.lpServiceName ? entry.lpServiceName : L"";
                std::wstring displayName = entry.lpDisplayName ? entry.lpDisplayName : L"";
                // The constructor is private, so new is used instead of make_unique. Dependents
                // share the api and machine and skip name resolution.
                list.push_back(std::unique_ptr<ServiceController>(
                    new ServiceController(api_, machineName_, std::move(keyName), std::move(displayName))));
            }
        }
        dependents_ = std::move(list);
    }
    return *dependents_;
}

void ServiceController::WaitForDependentToStop(ServiceController& dependent) {
    const ULONGLONG began = api_->SystemTimeMs();
    for (;;) {
        // Without the refresh, Status would keep returning the state remembered from the first
        // poll.
        dependent.Refresh();
        if (dependent.Status() == SERVICE_STOPPED) return;
        // Signed, so a clock set back does not count as time passed.
        auto elapsed = static_cast<LONGLONG>(api_->SystemTimeMs() - began);
        // Strictly greater, so a check at exactly 30,000 ms still sleeps and polls once more.
        if (elapsed > static_cast<LONGLONG>(kDependentStopLimitMs)) {
            throw TimeoutError(L"The operation requested for service '" + dependent.ServiceName() +
                               L"' has not been completed within the specified time interval.");
        }
        api_->Sleep(kPollMs);
    }
}

void ServiceController::Stop() {
    // Opened before any dependent is touched, so a missing service or refused access fails before
    // anything is stopped.
    Handle service = OpenService(SERVICE_STOP);
    for (const auto& dependent : DependentServices()) {
        // The listing's own state is not used; each dependent is queried afresh, and the stopped
        // ones are skipped.
        dependent->Refresh();
        if (dependent->Status() == SERVICE_STOPPED) continue;
        // Stopping a dependent first stops the dependent's own running dependents in the same way.
        dependent->Stop();
        WaitForDependentToStop(*dependent);
    }
    SERVICE_STATUS status{};
    SetLastError(0);
    // Only sends the control; unlike the dependents, this service is not waited on to reach
    // SERVICE_STOPPED.
    BOOL ok = api_->ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    DWORD code = GetLastError();
    if (!ok) ThrowCausedBy(L"Cannot stop '" + keyName_ + L"' service on computer '" + machineName_ + L"'.", code);
}

}  // namespace Tarnu::TarnuDB::Installer
