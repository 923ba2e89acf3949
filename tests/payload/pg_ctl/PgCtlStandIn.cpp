// Stand-in for PostgreSQL's pg_ctl.exe: "register" creates the Windows service with the command
// line the real program registers, "unregister" deletes it, and "runservice" runs as that
// service until it is told to stop (no server process behind it).
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr const wchar_t* kProgName = L"pg_ctl";

// Writes the line to stdout unprefixed and flushes at once, so output reaches a reader of the pipe
// in order even if the process ends abruptly.
void Out(const std::wstring& line) {
    fwprintf(stdout, L"%ls\n", line.c_str());
    fflush(stdout);
}

// Every error line is prefixed with the program name, e.g. "pg_ctl: no operation specified".
void Err(const std::wstring& line) {
    fwprintf(stderr, L"%ls: %ls\n", kProgName, line.c_str());
    fflush(stderr);
}

// Returns 1 so that callers can end with "return Advice();" and exit with the usual failure code
// after the hint.
int Advice() {
    fwprintf(stderr, L"Try \"%ls --help\" for more information.\n", kProgName);
    fflush(stderr);
    return 1;
}

// Holds the parsed command line; serviceName defaults to "PostgreSQL" and wait to true, while the
// optional fields stay empty unless their option was given.
struct Options {
    std::wstring command;
    std::wstring serviceName = L"PostgreSQL";
    std::optional<std::wstring> dataDir;
    std::optional<std::wstring> user;
    std::optional<std::wstring> password;
    bool wait = true;
};

std::wstring SelfPath() {
    // The buffer is sized for the longest wide path Windows allows, then cut to the length the
    // call reports.
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

std::wstring FullPath(const std::wstring& path) {
    // The first call, given no buffer, returns the size needed including the terminator; the
    // second returns the length without it, which is why the string is resized afterwards. If the
    // first call fails, the input is returned unchanged.
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring full(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    full.resize(n);
    while (full.size() > 3 && (full.back() == L'\\' || full.back() == L'/')) full.pop_back();
    return full;
}

std::wstring Describe(DWORD code) {
    wchar_t* buffer = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = buffer ? buffer : L"";
    if (buffer) LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
    return L"error code " + std::to_wstring(code) + (text.empty() ? L"" : L" (" + text + L")");
}

// Options may come before or after the command, as pg_ctl's own parser allows.
std::optional<Options> Parse(int argc, wchar_t** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        // Takes an attached value ("-Dpath" gives "path") or else the next argument ("-D path"),
        // advancing i so the loop does not read that value again as a command.
        auto value = [&](std::optional<std::wstring>& target) -> bool {
            if (a.size() > 2) {
                target = a.substr(2);
                return true;
            }
            if (i + 1 >= argc) {
                Err(L"option requires an argument -- '" + a.substr(1, 1) + L"'");
                return false;
            }
            target = argv[++i];
            return true;
        };
        // Only the second character selects the option, so "-wx" acts as -w; a lone "-" is shorter
        // than two characters and is taken as the command.
        if (a.size() >= 2 && a[0] == L'-') {
            std::optional<std::wstring> v;
            switch (a[1]) {
                case L'D': if (!value(v)) return std::nullopt; o.dataDir = v; break;
                case L'N': if (!value(v)) return std::nullopt; o.serviceName = *v; break;
                case L'U': if (!value(v)) return std::nullopt; o.user = v; break;
                case L'P': if (!value(v)) return std::nullopt; o.password = v; break;
                // -w and -W overwrite the same flag, so the last one given wins.
                case L'w': o.wait = true; break;
                case L'W': o.wait = false; break;
                default:
                    Err(L"invalid option -- '" + a.substr(1, 1) + L"'");
                    return std::nullopt;
            }
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            Err(L"too many command-line arguments (first is \"" + a + L"\")");
            return std::nullopt;
        }
    }
    return o;
}

int Register(const Options& o) {
    // An explicit -D wins over PGDATA; a PGDATA value of 32768 characters or more is treated as
    // unset, and an empty value from either source fails.
    std::optional<std::wstring> dataDir = o.dataDir;
    if (!dataDir) {
        wchar_t env[32768];
        DWORD n = GetEnvironmentVariableW(L"PGDATA", env, 32768);
        if (n > 0 && n < 32768) dataDir = std::wstring(env, n);
    }
    if (!dataDir || dataDir->empty()) {
        Err(L"no database directory specified and environment variable PGDATA unset");
        return Advice();
    }
    // A local account without a domain is named .\user.
    std::optional<std::wstring> user = o.user;
    // For example "postgres" becomes ".\postgres", while "DOMAIN\postgres" is passed as given.
    if (user && user->find(L'\\') == std::wstring::npos) user = L".\\" + *user;

    std::wstring commandLine = L"\"" + SelfPath() + L"\" runservice -N \"" + o.serviceName + L"\" -D \"" +
                               FullPath(*dataDir) + L"\"";
    if (o.wait) commandLine += L" -w";

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        Err(L"could not open service manager: " + Describe(GetLastError()));
        return 1;
    }
    // Opening the name with query access succeeds only for an existing service; in that case
    // nothing is created and the exit code is 1.
    SC_HANDLE existing = OpenServiceW(manager, o.serviceName.c_str(), SERVICE_QUERY_STATUS);
    if (existing) {
        CloseServiceHandle(existing);
        CloseServiceHandle(manager);
        Err(L"service \"" + o.serviceName + L"\" already registered");
        return 1;
    }
    Out(L"registering service \"" + o.serviceName + L"\" for data directory \"" + FullPath(*dataDir) + L"\"");
    // The dependency list is a multi-string ending in two nulls; the literal supplies the second
    // one after "RPCSS".
    static const wchar_t kDependencies[] = L"RPCSS\0";
    // The display name equals the service name; with no -U the account argument is null, which the
    // service manager takes as LocalSystem.
    SC_HANDLE service = CreateServiceW(manager, o.serviceName.c_str(), o.serviceName.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                       commandLine.c_str(), nullptr, nullptr, kDependencies,
                                       user ? user->c_str() : nullptr, o.password ? o.password->c_str() : nullptr);
    if (!service) {
        DWORD code = GetLastError();
        CloseServiceHandle(manager);
        Err(L"could not register service \"" + o.serviceName + L"\": " + Describe(code));
        return 1;
    }
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    Out(L"service \"" + o.serviceName + L"\" registered");
    return 0;
}

int Unregister(const Options& o) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        Err(L"could not open service manager: " + Describe(GetLastError()));
        return 1;
    }
    SC_HANDLE service = OpenServiceW(manager, o.serviceName.c_str(), DELETE);
    if (!service) {
        CloseServiceHandle(manager);
        Err(L"service \"" + o.serviceName + L"\" not registered");
        return 1;
    }
    BOOL ok = DeleteService(service);
    // The error code is read before the handles are closed, since those calls may overwrite it.
    DWORD code = GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (!ok) {
        Err(L"could not unregister service \"" + o.serviceName + L"\": " + Describe(code));
        return 1;
    }
    // A successful unregister prints nothing.
    return 0;
}

// ---- runservice: a real Win32 service that runs until it is stopped ----------------------

SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
// Manual-reset event set by ControlHandler and waited on by ServiceMain; once set it stays set.
HANDLE g_stopEvent = nullptr;
SERVICE_STATUS g_status{};
std::wstring g_serviceName;
// The control handler and the service's own thread both report status.
SRWLOCK g_statusLock = SRWLOCK_INIT;

void Report(DWORD state, DWORD exitCode = NO_ERROR, DWORD waitHint = 0) {
    // The counter only grows: each pending report gets the next value, while running and stopped
    // report 0 as the service manager expects.
    static DWORD checkPoint = 1;
    AcquireSRWLockExclusive(&g_statusLock);
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    g_status.dwWin32ExitCode = exitCode;
    g_status.dwWaitHint = waitHint;
    // Stop and shutdown are accepted only while running; pending and stopped states accept no
    // controls.
    g_status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    g_status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : checkPoint++;
    SetServiceStatus(g_statusHandle, &g_status);
    ReleaseSRWLockExclusive(&g_statusLock);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // Stop-pending is reported before the event is set, so ServiceMain's final stopped
            // report always comes after it.
            Report(SERVICE_STOP_PENDING, NO_ERROR, 5000);
            SetEvent(g_stopEvent);
            return NO_ERROR;
        // No new status is reported; the last one set stays current.
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
    // The event exists before any stop request can arrive.
    g_stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_statusHandle = RegisterServiceCtrlHandlerExW(g_serviceName.c_str(), ControlHandler, nullptr);
    // Without a status handle no status can be reported at all, so the function just returns.
    if (!g_statusHandle) return;
    if (!g_stopEvent) {
        Report(SERVICE_STOPPED, ERROR_NOT_ENOUGH_MEMORY);
        return;
    }
    // No work happens between start-pending and running; the thread then blocks until a stop or
    // shutdown sets the event.
    Report(SERVICE_START_PENDING, NO_ERROR, 5000);
    Report(SERVICE_RUNNING);
    WaitForSingleObject(g_stopEvent, INFINITE);
    Report(SERVICE_STOPPED);
}

int RunService(const Options& o) {
    // The name is kept in a global so that the table entry and ServiceMain's handler registration
    // both use a string that lives as long as the dispatcher.
    g_serviceName = o.serviceName;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(g_serviceName.c_str()), ServiceMain}, {nullptr, nullptr}};
    // Outside the service manager this fails at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
    if (!StartServiceCtrlDispatcherW(table)) {
        Err(L"could not start service \"" + o.serviceName + L"\": " + Describe(GetLastError()));
        return 1;
    }
    // Under the service manager the dispatcher returns only after ServiceMain has reported the
    // service stopped.
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    auto options = Parse(argc, argv);
    if (!options) return Advice();
    const std::wstring& command = options->command;
    if (command.empty()) {
        Err(L"no operation specified");
        return Advice();
    }
    // Commands are compared case-sensitively, so "Register" is rejected as unrecognized.
    if (command == L"register") return Register(*options);
    if (command == L"unregister") return Unregister(*options);
    if (command == L"runservice") return RunService(*options);
    Err(L"unrecognized operation mode \"" + command + L"\"");
    return Advice();
}
