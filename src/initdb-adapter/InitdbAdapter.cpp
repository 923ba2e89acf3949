// initdb.exe of the real-server payload. PostgreSQL 15, the newest release whose programs load
// under Wine 8, has no "-c name=value" option in initdb; 16 added it, and the installer passes
// two. This program passes every other argument to the real initdb beside it (REAL_INITDB_NAME,
// with its own name as the program name on that command line, so initdb finds itself and the
// server the way it always does), lets its output through untouched, and ends with its exit
// code. After a successful run it writes the settings into the new cluster's postgresql.conf as
// 16's initdb does (see InitdbSettings.h).
#include "InitdbSettings.h"

#include "async/errors.h"
#include "async/handles.h"
#include "support/ProcessExtensions.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#ifndef TARNU_REAL_INITDB_NAME
#error "TARNU_REAL_INITDB_NAME names the real initdb beside this program"
#endif

using namespace Tarnu;
using namespace Tarnu::InitdbAdapter;

namespace {

// Lines in the code page a console program writes in, as initdb's own lines are.
void PrintError(const std::wstring& line) {
    std::wstring text = L"initdb: " + line + L"\n";
    int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n, nullptr, nullptr);
    std::fputs(narrow.c_str(), stderr);
    std::fflush(stderr);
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
    if (n == 0) return std::nullopt;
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

std::string ReadWhole(HANDLE file) {
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    for (;;) {
        ThrowIfFalse(ReadFile(file, buffer, sizeof buffer, &got, nullptr));
        if (got == 0) return text;
        text.append(buffer, got);
    }
}

void WriteSettings(const std::wstring& dataDirectory, const std::vector<Setting>& settings) {
    std::wstring path = dataDirectory;
    if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path += L'\\';
    path += L"postgresql.conf";
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        DWORD error = GetLastError();
        throw Win32Error(error, L"could not open file \"" + path + L"\": " + Win32Error::SystemMessage(error));
    }
    std::string conf = ApplySettings(ReadWhole(file.get()), settings);
    LARGE_INTEGER start{};
    ThrowIfFalse(SetFilePointerEx(file.get(), start, nullptr, FILE_BEGIN));
    DWORD written = 0;
    if (!WriteFile(file.get(), conf.data(), static_cast<DWORD>(conf.size()), &written, nullptr) ||
        written != conf.size() || !SetEndOfFile(file.get())) {
        DWORD error = GetLastError();
        throw Win32Error(error, L"could not write file \"" + path + L"\": " + Win32Error::SystemMessage(error));
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    try {
        AdapterArguments split = SplitArguments(std::vector<std::wstring>(argv + 1, argv + argc));
        if (split.Error) {
            PrintError(L"error: " + *split.Error);
            PrintError(L"hint: Try \"initdb --help\" for more information.");
            return 1;
        }
        DWORD code = RunRealInitdb(OwnFolder() + TARNU_REAL_INITDB_NAME, split.PassOn);
        if (code != 0 || split.Settings.empty()) return static_cast<int>(code);

        std::optional<std::wstring> dataDirectory = split.DataDirectory ? split.DataDirectory : Environment(L"PGDATA");
        if (!dataDirectory) {
            PrintError(L"error: no data directory to write the settings into");
            return 1;
        }
        WriteSettings(*dataDirectory, split.Settings);
        return 0;
    } catch (const Error& e) {
        PrintError(L"error: " + e.Message());
    } catch (const std::exception& e) {
        PrintError(L"error: " + Utf8ToWide(e.what()));
    }
    return 1;
}
