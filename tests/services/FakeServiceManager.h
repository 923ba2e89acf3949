// A service manager in memory behind the controller's seam: services with states and
// dependents, handles that carry their access rights, a clock that only the dependent wait's
// pauses advance, and failures injected per call. Wine lists no dependents, so the dependents
// walk is tested here.
#pragma once

#include "TarnuDBInstaller/ServiceController.h"

#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace Tarnu::TarnuDB::Installer::Testing {

// One service's record; Query, Start and Stop read and change its State in place. Each name in
// Dependents must also be a key in Services, because Stop and Enum look dependents up with at(),
// which throws on a missing key.
struct FakeService {
    std::wstring DisplayName;
    DWORD State = SERVICE_RUNNING;
    std::vector<std::wstring> Dependents;  // direct dependents, in listing order
    // State reads that still report stop-pending after the stop control; -1 never stops.
    int PollsToStop = 0;
    // Counter that the stop control resets from PollsToStop and each state read counts down. With
    // PollsToStop 1, the stop sets PollsLeft to 1; the first read lowers it to 0 and still reports
    // stop-pending, and the second read reports stopped.
    int PollsLeft = 0;
};

// Each call checks the handle's kind and rights, then any injected failure, and only then changes
// Services, setting the last error as a failure.
class FakeServiceManager final : public ServiceControlApi {
public:
    // Keyed by service key name. A key-name lookup scans in key order, so the first matching
    // display name wins.
    std::map<std::wstring, FakeService> Services;
    // Injected failures by call: "OpenSCManager", "KeyName", "DisplayName", "Open:<key>:<access>",
    // "Query:<key>", "Start:<key>", "Stop:<key>", "Enum1:<key>", "Enum2:<key>".
    std::map<std::wstring, DWORD> Failures;
    // Every call made, as "<call>:<key>" (and ":<access>" for opens).
    std::vector<std::wstring> Calls;
    // Length of each pause in order; with QueryTimes it shows how a wait spaced its reads.
    std::vector<DWORD> Sleeps;
    std::vector<ULONGLONG> QueryTimes;  // clock at each state read
    // Moves only in Sleep, so every read between two pauses sees the same time.
    ULONGLONG Now = 5'000'000;
    // Handles from NewHandle minus successful closes. MaxOpenHandles keeps the peak, so a test can
    // check both that handles are closed and how many were held at once.
    int OpenHandles = 0;
    int MaxOpenHandles = 0;
    // Turns false once any OpenSCManagerW gets a machine name, and never returns to true.
    bool ManagerMachineWasNull = true;

    // Creates or overwrites through operator[], so adding a key again replaces these fields but
    // keeps its PollsLeft.
    FakeService& Add(const std::wstring& key, const std::wstring& display, DWORD state,
                     std::vector<std::wstring> dependents = {}, int pollsToStop = 1) {
        FakeService& s = Services[key];
        s.DisplayName = display;
        s.State = state;
        s.Dependents = std::move(dependents);
        s.PollsToStop = pollsToStop;
        return s;
    }

    // Counts exact matches of the recorded strings, so "Query:x" does not count "Query:xy".
    size_t Count(const std::wstring& call) const {
        size_t n = 0;
        for (const auto& c : Calls) n += c == call ? 1 : 0;
        return n;
    }
    // Position of the first such call, or -1.
    long IndexOf(const std::wstring& call) const {
        for (size_t i = 0; i < Calls.size(); ++i)
            if (Calls[i] == call) return static_cast<long>(i);
        return -1;
    }

    // The call is recorded before the failure check, so failed attempts still appear in Calls.
    SC_HANDLE OpenSCManagerW(const wchar_t* machineName, const wchar_t*, DWORD access) override {
        Calls.push_back(L"OpenSCManager");
        if (machineName != nullptr) ManagerMachineWasNull = false;
        if (Fail(L"OpenSCManager")) return nullptr;
        return NewHandle({true, L"", access});
    }

    // The manager check comes first, then the injected failure, then existence, so an injected
    // "Open:key:access" fires even for an unknown key. The access is written as a decimal number,
    // e.g. "Open:Svc:4" for SERVICE_QUERY_STATUS.
    SC_HANDLE OpenServiceW(SC_HANDLE manager, const wchar_t* serviceName, DWORD access) override {
        std::wstring key = serviceName;
        Calls.push_back(L"Open:" + key + L":" + std::to_wstring(access));
        const HandleInfo* m = Find(manager);
        // The comma operator sets the last error and then returns null.
        if (m == nullptr || !m->Manager || (m->Access & SC_MANAGER_CONNECT) == 0) return Error(ERROR_INVALID_HANDLE), nullptr;
        if (Fail(L"Open:" + key + L":" + std::to_wstring(access))) return nullptr;
        if (Services.count(key) == 0) return Error(ERROR_SERVICE_DOES_NOT_EXIST), nullptr;
        return NewHandle({false, key, access});
    }

    // Not recorded in Calls. An unknown or already closed handle fails and leaves OpenHandles
    // unchanged.
    BOOL CloseServiceHandle(SC_HANDLE handle) override {
        auto id = reinterpret_cast<std::uintptr_t>(handle);
        if (handles_.erase(id) == 0) return Error(ERROR_INVALID_HANDLE);
        --OpenHandles;
        return TRUE;
    }

    BOOL GetServiceKeyNameW(SC_HANDLE manager, const wchar_t* displayName, wchar_t* buffer, DWORD* chars) override {
        Calls.push_back(std::wstring(L"KeyName:") + displayName);
        if (!IsManager(manager)) return Error(ERROR_INVALID_HANDLE);
        if (Fail(L"KeyName")) return FALSE;
        for (const auto& [key, s] : Services)
            if (s.DisplayName == displayName) return CopyOut(key, buffer, chars);
        return Error(ERROR_SERVICE_DOES_NOT_EXIST);
    }

    BOOL GetServiceDisplayNameW(SC_HANDLE manager, const wchar_t* serviceName, wchar_t* buffer, DWORD* chars) override {
        Calls.push_back(std::wstring(L"DisplayName:") + serviceName);
        if (!IsManager(manager)) return Error(ERROR_INVALID_HANDLE);
        if (Fail(L"DisplayName")) return FALSE;
        auto it = Services.find(serviceName);
        if (it == Services.end()) return Error(ERROR_SERVICE_DOES_NOT_EXIST);
        return CopyOut(it->second.DisplayName, buffer, chars);
    }

    // The stop-pending countdown runs in the read itself, so the number of reads, not the clock,
    // decides when a stopped state shows.
    BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) override {
        FakeService* s = ServiceFor(service, SERVICE_QUERY_STATUS, L"Query");
        if (s == nullptr) return FALSE;
        QueryTimes.push_back(Now);
        if (s->State == SERVICE_STOP_PENDING && s->PollsToStop >= 0) {
            if (s->PollsLeft == 0) s->State = SERVICE_STOPPED;
            else --s->PollsLeft;
        }
        *status = SERVICE_STATUS{};
        status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status->dwCurrentState = s->State;
        return TRUE;
    }

    // Succeeds only when argCount is zero and args is not null.
    BOOL StartServiceW(SC_HANDLE service, DWORD argCount, const wchar_t** args) override {
        FakeService* s = ServiceFor(service, SERVICE_START, L"Start");
        if (s == nullptr) return FALSE;
        if (argCount != 0 || args == nullptr) return Error(ERROR_INVALID_PARAMETER);
        // Only a stopped service starts, and it stays start-pending because nothing here moves it
        // to running.
        if (s->State != SERVICE_STOPPED) return Error(ERROR_SERVICE_ALREADY_RUNNING);
        s->State = SERVICE_START_PENDING;
        return TRUE;
    }

    // Only direct dependents are checked; one that is not stopped makes the stop fail and leaves
    // the state unchanged.
    BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) override {
        FakeService* s = ServiceFor(service, SERVICE_STOP, L"Stop");
        if (s == nullptr) return FALSE;
        if (control != SERVICE_CONTROL_STOP || status == nullptr) return Error(ERROR_INVALID_PARAMETER);
        if (s->State == SERVICE_STOPPED) return Error(ERROR_SERVICE_NOT_ACTIVE);
        // As the service manager does: a service with running dependents refuses.
        for (const auto& d : s->Dependents)
            if (Services.at(d).State != SERVICE_STOPPED) return Error(ERROR_DEPENDENT_SERVICES_RUNNING);
        s->State = SERVICE_STOP_PENDING;
        s->PollsLeft = s->PollsToStop;
        *status = SERVICE_STATUS{};
        status->dwCurrentState = s->State;
        return TRUE;
    }

    // The first call, with a null buffer, is recorded as Enum1; a call with a buffer is Enum2.
    // Each dependent needs one struct plus both names with terminators; a dependent "ab" shown as
    // "Cd" needs sizeof(ENUM_SERVICE_STATUSW) + 6 * 2 bytes.
    BOOL EnumDependentServicesW(SC_HANDLE service, DWORD state, ENUM_SERVICE_STATUSW* buffer, DWORD bufferSize,
                                DWORD* bytesNeeded, DWORD* count) override {
        const HandleInfo* h = Find(service);
        std::wstring key = h ? h->Key : L"?";
        bool first = buffer == nullptr;
        Calls.push_back(std::wstring(first ? L"Enum1:" : L"Enum2:") + key);
        // A manager handle or a missing right both fail as access denied here, not as an invalid
        // handle.
        if (h == nullptr || h->Manager || (h->Access & SERVICE_ENUMERATE_DEPENDENTS) == 0) return Error(ERROR_ACCESS_DENIED);
        if (state != SERVICE_STATE_ALL) return Error(ERROR_INVALID_PARAMETER);
        if (Fail((first ? L"Enum1:" : L"Enum2:") + key)) return FALSE;
        const auto& deps = Services.at(key).Dependents;
        DWORD needed = 0;
        for (const auto& d : deps)
            needed += static_cast<DWORD>(sizeof(ENUM_SERVICE_STATUSW) +
                                         (d.size() + 1 + Services.at(d).DisplayName.size() + 1) * sizeof(wchar_t));
        *count = 0;
        *bytesNeeded = needed;
        // With no dependents the first call already succeeds with count zero, so no second call
        // follows.
        if (deps.empty()) return TRUE;
        if (bufferSize < needed || buffer == nullptr) return Error(ERROR_MORE_DATA);
        // The structs come first and the strings are packed after the last one; every name pointer
        // points into the caller's buffer.
        auto* text = reinterpret_cast<wchar_t*>(buffer + deps.size());
        for (size_t i = 0; i < deps.size(); ++i) {
            const FakeService& d = Services.at(deps[i]);
            buffer[i] = ENUM_SERVICE_STATUSW{};
            buffer[i].lpServiceName = text;
            text = std::copy(deps[i].begin(), deps[i].end(), text);
            *text++ = L'\0';
            buffer[i].lpDisplayName = text;
            text = std::copy(d.DisplayName.begin(), d.DisplayName.end(), text);
            *text++ = L'\0';
            buffer[i].ServiceStatus.dwCurrentState = d.State;
        }
        *count = static_cast<DWORD>(deps.size());
        return TRUE;
    }

    ULONGLONG SystemTimeMs() override { return Now; }
    // The only place the clock advances.
    void Sleep(DWORD milliseconds) override {
        Sleeps.push_back(milliseconds);
        Now += milliseconds;
    }

private:
    // Manager handles have an empty Key.
    struct HandleInfo {
        bool Manager;
        std::wstring Key;
        DWORD Access;
    };

    static BOOL Error(DWORD code) {
        SetLastError(code);
        return FALSE;
    }
    // Sets the injected code as the last error; any code can be injected.
    bool Fail(const std::wstring& call) {
        auto it = Failures.find(call);
        if (it == Failures.end()) return false;
        SetLastError(it->second);
        return true;
    }
    SC_HANDLE NewHandle(HandleInfo info) {
        // Ids step by 8 from 0x1000 (the first is 0x1008) and are never reused, so a closed handle
        // stays unknown.
        std::uintptr_t id = nextHandle_ += 8;
        handles_[id] = std::move(info);
        MaxOpenHandles = std::max(MaxOpenHandles, ++OpenHandles);
        return reinterpret_cast<SC_HANDLE>(id);
    }
    const HandleInfo* Find(SC_HANDLE handle) const {
        auto it = handles_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == handles_.end() ? nullptr : &it->second;
    }
    bool IsManager(SC_HANDLE handle) const {
        const HandleInfo* h = Find(handle);
        return h != nullptr && h->Manager;
    }
    // The service behind a handle that must carry the given right; records the call.
    FakeService* ServiceFor(SC_HANDLE handle, DWORD right, const std::wstring& call) {
        // The call is recorded before any check, so Count sees rejected calls too. The checks run
        // in order: handle kind, then the right, then the injected failure.
        const HandleInfo* h = Find(handle);
        std::wstring key = h ? h->Key : L"?";
        Calls.push_back(call + L":" + key);
        if (h == nullptr || h->Manager) return Error(ERROR_INVALID_HANDLE), nullptr;
        if ((h->Access & right) == 0) return Error(ERROR_ACCESS_DENIED), nullptr;
        if (Fail(call + L":" + key)) return nullptr;
        return &Services.at(key);
    }
    // A buffer needs the text plus a terminator. For "Svc", *chars 3 fails with *chars set to 3;
    // *chars 4 copies it and sets *chars to 3, the length without the terminator.
    static BOOL CopyOut(const std::wstring& text, wchar_t* buffer, DWORD* chars) {
        if (*chars < text.size() + 1) {
            *chars = static_cast<DWORD>(text.size());
            return Error(ERROR_INSUFFICIENT_BUFFER);
        }
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = L'\0';
        *chars = static_cast<DWORD>(text.size());
        return TRUE;
    }

    // Maps each live handle id to its kind, key and access; Find and CloseServiceHandle rely on
    // it.
    std::map<std::uintptr_t, HandleInfo> handles_;
    std::uintptr_t nextHandle_ = 0x1000;
};

}  // namespace Tarnu::TarnuDB::Installer::Testing
