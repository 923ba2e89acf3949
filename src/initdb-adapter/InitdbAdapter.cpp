// initdb.exe of the real-server payload. PostgreSQL 15, the newest release whose programs load
// under Wine 8, has no "-c name=value" option in initdb; 16 added it, and the installer passes
// two. This program passes every other argument to the real initdb beside it (REAL_INITDB_NAME,
// with its own name as the program name on that command line, so initdb finds itself and the
// server the way it always does), lets its output through untouched, and ends with its exit
// code. When that run made a new cluster, it writes the settings into the cluster's
// postgresql.conf as 16's initdb does (see InitdbSettings.h); when that fails, it removes what
// the run made, as 16's initdb does after any failure, and fails.
#include "ClusterFiles.h"
#include "InitdbSettings.h"

#include "async/errors.h"
#include "async/handles.h"
#include "support/PathUtil.h"
#include "support/ProcessExtensions.h"

#include <windows.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#ifndef TARNU_REAL_INITDB_NAME
#error "TARNU_REAL_INITDB_NAME names the real initdb beside this program"
#endif

using namespace Tarnu;
using namespace Tarnu::InitdbAdapter;

namespace {

// Lines in the code page a console program writes in, as initdb's own lines are.
void Print(const std::wstring& line) {
    std::wstring text = L"initdb: " + line + L"\n";
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n, nullptr, nullptr);
    std::fputs(narrow.c_str(), stderr);
    std::fflush(stderr);
}

void PrintFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& e) {
        Print(L"error: " + e.Message());
    } catch (const std::exception& e) {
        Print(L"error: " + Utf8ToWide(e.what()));
    }
}

std::wstring OwnFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) ThrowLastError();
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return path.substr(0, path.find_last_of(L"\\/") + 1);
}

std::optional<std::wstring> Environment(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n <= 1) return std::nullopt;  // unset or empty
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(name, value.data(), n);
    value.resize(n);
    return value;
}

// Runs the real initdb with our standard handles and returns its exit code.
DWORD RunRealInitdb(const std::wstring& program, const std::vector<std::wstring>& arguments) {
    std::wstring commandLine = TarnuDB::ChildProcess::BuildCommandLine(program, arguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &info)) {
        DWORD error = GetLastError();
        throw Win32Error(error, L"could not start \"" + program + L"\": " + Win32Error::SystemMessage(error));
    }
    UniqueHandle process(info.hProcess);
    UniqueHandle thread(info.hThread);
    if (WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) ThrowLastError();
    DWORD code = 0;
    ThrowIfFalse(GetExitCodeProcess(process.get(), &code));
    return code;
}

// After a failure, what this run made goes: the folder when it made it, else what it put into
// the empty folder it found. A folder that held anything before never gets here.
void RemoveCluster(const std::wstring& dataDirectory, DirectoryState before, bool noClean) {
    if (noClean) {
        Print(L"data directory \"" + dataDirectory + L"\" not removed at user's request");
        return;
    }
    bool whole = before == DirectoryState::Absent;
    Print((whole ? L"removing data directory \"" : L"removing contents of data directory \"") + dataDirectory + L"\"");
    try {
        RemoveTree(dataDirectory, whole);
    } catch (const Error& e) {
        Print((whole ? L"error: failed to remove data directory: " : L"error: failed to remove contents of data directory: ") +
              e.Message());
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    try {
        AdapterArguments split = SplitArguments(std::vector<std::wstring>(argv + 1, argv + argc));
        if (split.Error) {
            Print(L"error: " + *split.Error);
            Print(L"hint: Try \"initdb --help\" for more information.");
            return 1;
        }
        std::optional<std::wstring> dataDirectory = split.DataDirectory ? split.DataDirectory : Environment(L"PGDATA");
        DirectoryProbe before = dataDirectory ? ProbeDirectory(*dataDirectory) : DirectoryProbe{};
        DWORD code = RunRealInitdb(OwnFolder() + TARNU_REAL_INITDB_NAME, split.PassOn);
        bool holdsCluster = dataDirectory && HoldsCluster(*dataDirectory);
        switch (ChooseAfterInitdb(before.State, code, !split.Settings.empty(), holdsCluster)) {
        case AfterInitdb::Relay:
            return static_cast<int>(code);
        case AfterInitdb::FailUnknownCluster:
            Print(L"error: settings not written, since whether this run made the cluster is unknown: could not read "
                  L"directory \"" + *dataDirectory + L"\" before initdb ran: " + Win32Error::SystemMessage(before.Error));
            return 1;
        case AfterInitdb::WriteSettings:
            break;
        }
        try {
            WriteSettingsFile(TarnuDB::JoinPath(*dataDirectory, L"postgresql.conf"), split.Settings);
            return 0;
        } catch (...) {
            PrintFailure(std::current_exception());
            RemoveCluster(*dataDirectory, before.State, split.NoClean);
        }
    } catch (...) {
        PrintFailure(std::current_exception());
    }
    return 1;
}
