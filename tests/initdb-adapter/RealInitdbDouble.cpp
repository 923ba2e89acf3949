// Plays the real initdb behind the adapter in its tests: prints its program name and arguments
// on stdout (one a line, "arg: ") and a warning on stderr. As initdb does, it makes a cluster
// (PG_VERSION, and a postgresql.conf of 15's lines, CR LF) only in a data directory (-D, else
// PGDATA) that is absent or empty, and refuses any other with exit code 1; with -S it touches
// nothing (-S, --sync-only). Switches in the environment:
//   TARNU_INITDB_DOUBLE_EXIT   the exit code (0 when unset); a cluster is made only for 0
//   TARNU_INITDB_DOUBLE_LEAVE  "1": makes the cluster even when the exit code is not 0
//   TARNU_INITDB_DOUBLE_CONF   "folder": postgresql.conf is a folder, so no setting can go into it
//   TARNU_INITDB_DOUBLE_HOLD   an event's name: a process of its own keeps postgresql.conf open,
//                              without delete sharing, until that event is set
//   TARNU_INITDB_DOUBLE_HOLD_MS  milliseconds: the hold also ends by itself this long after the
//                              file was opened
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

namespace {

const wchar_t kHoldArgument[] = L"--hold-until-released";

std::wstring Environment(const wchar_t* name) {
    wchar_t value[512];
    DWORD n = GetEnvironmentVariableW(name, value, 512);
    return n > 0 && n < 512 ? std::wstring(value, n) : std::wstring();
}

bool IsAbsentOrEmpty(const std::wstring& folder) {
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES) return true;
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return false;
    bool empty = true;
    do {
        std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") empty = false;
    } while (empty && FindNextFileW(find, &entry));
    FindClose(find);
    return empty;
}

bool WriteText(const std::wstring& path, const char* text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(std::char_traits<char>::length(text)), &written, nullptr);
    CloseHandle(file);
    return true;
}

// Starts a copy of this program that inherits an open handle on the file and lives until the
// event is set, so the file outlives this process's exit as held by another program.
bool HoldUntilReleased(const std::wstring& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                              0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    ULONGLONG opened = GetTickCount64();
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = L"\"" + std::wstring(self) + L"\" " + kHoldArgument + L" " + std::to_wstring(opened);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    BOOL started = CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                                  &startup, &info);
    CloseHandle(file);
    if (!started) return false;
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && std::wstring(argv[1]) == kHoldArgument) {
        ULONGLONG hold = 120000;  // a bound against a test that never sets the event
        std::wstring limit = Environment(L"TARNU_INITDB_DOUBLE_HOLD_MS");
        if (!limit.empty()) {
            // Counted from the open in the parent, not from this start, which Wine may delay.
            ULONGLONG held = GetTickCount64() - std::wcstoull(argv[2], nullptr, 10);
            hold = std::wcstoull(limit.c_str(), nullptr, 10);
            hold = hold > held ? hold - held : 0;
        }
        HANDLE release = OpenEventW(SYNCHRONIZE, FALSE, Environment(L"TARNU_INITDB_DOUBLE_HOLD").c_str());
        if (release) WaitForSingleObject(release, static_cast<DWORD>(hold));
        return 0;
    }
    std::wstring program = argv[0];
    std::wprintf(L"program: %ls\n", program.substr(program.find_last_of(L"\\/") + 1).c_str());
    std::wstring data;
    bool syncOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::wprintf(L"arg: %ls\n", argv[i]);
        if (std::wstring(argv[i]) == L"-D" && i + 1 < argc) data = argv[i + 1];
        if (std::wstring(argv[i]) == L"-S" || std::wstring(argv[i]) == L"--sync-only") syncOnly = true;
    }
    if (data.empty()) data = Environment(L"PGDATA");
    std::fflush(stdout);
    std::fputs("initdb15: warning: enabling \"trust\" authentication for local connections\n", stderr);
    std::fflush(stderr);
    int exitCode = _wtoi(Environment(L"TARNU_INITDB_DOUBLE_EXIT").c_str());
    if (syncOnly || data.empty() || (exitCode != 0 && Environment(L"TARNU_INITDB_DOUBLE_LEAVE") != L"1"))
        return exitCode;
    if (!IsAbsentOrEmpty(data)) {
        std::fprintf(stderr, "initdb15: error: directory \"%ls\" exists but is not empty\n", data.c_str());
        return 1;
    }
    CreateDirectoryW(data.c_str(), nullptr);
    std::wstring conf = data + L"\\postgresql.conf";
    bool made = WriteText(data + L"\\PG_VERSION", "15\n");
    if (Environment(L"TARNU_INITDB_DOUBLE_CONF") == L"folder") {
        made = made && CreateDirectoryW(conf.c_str(), nullptr) && WriteText(conf + L"\\inside", "x");
    } else {
        made = made && WriteText(conf,
                                 "#listen_addresses = 'localhost'\t\t# what IP address(es) to listen on;\r\n"
                                 "max_connections = 100\t\t\t# (change requires restart)\r\n");
    }
    std::wstring hold = Environment(L"TARNU_INITDB_DOUBLE_HOLD");
    if (made && !hold.empty()) made = HoldUntilReleased(conf);
    return made ? exitCode : 9;
}
