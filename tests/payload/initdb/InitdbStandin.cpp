// Stand-in for PostgreSQL's initdb.exe, which cannot start under Wine 8.
//
// It accepts exactly the argument list the installer passes:
//   --encoding=UTF8 --locale-provider=icu --icu-locale=en-US.utf8 -c max_connections=500
//   -c listen_addresses=* -D <data directory> -U tarnudb --pwfile=<password file>
//   --auth=scram-sha-256
// Any other list: one line on stderr, exit code 2.
// It reads the password from the first line of the --pwfile= file (missing or empty: exit 1),
// refuses a -D directory that is not empty (exit 1), and otherwise creates the directory with
// PG_VERSION ("17" and a line feed), pg_hba.conf (scram-sha-256 rules, as initdb writes them
// when told the method), postgresql.conf and standin_superuser (the role name and the FNV-1a 64
// hash of the password, in hex, so tests can check the password arrived without it being
// stored in clear). It prints lines on stdout, and its errors on stderr; told the method, the
// real initdb has no warning to print on success.
//
// To fail on purpose without changing the argument list: set the environment variable
// TARNU_STANDIN_INITDB_FAIL=1, or put a file "initdb.fail" beside this program. It then prints
// an error line and exits 1 before touching the data directory.
//
// To let a test act while initdb runs: set TARNU_STANDIN_INITDB_GATE to the name of an event.
// Just before it exits, on every path, it waits for that event (at most 60 s).
#include "common/StandInText.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using StandInText::Narrow;

void Out(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void Err(const std::string& line) {
    std::fputs((line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

bool IsDirectory(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateTree(const std::wstring& path) {
    if (IsDirectory(path)) return true;
    size_t cut = path.find_last_of(L"\\/");
    if (cut != std::wstring::npos && cut > 2) {
        if (!CreateTree(path.substr(0, cut))) return false;
    }
    return CreateDirectoryW(path.c_str(), nullptr) || IsDirectory(path);
}

bool IsEmptyDirectory(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return true;
    bool empty = true;
    do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") empty = false;
    } while (empty && FindNextFileW(find, &data));
    FindClose(find);
    return empty;
}

bool WriteText(const std::wstring& path, const std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) && written == text.size();
    CloseHandle(file);
    return ok;
}

bool ReadFirstLine(const std::wstring& path, std::string& line) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string all;
    char buffer[512];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) all.append(buffer, got);
    CloseHandle(file);
    line = all.substr(0, all.find_first_of("\r\n"));
    return true;
}

using StandInText::Fnv1a64Hex;

bool FailOnPurpose() {
    wchar_t value[8];
    DWORD n = GetEnvironmentVariableW(L"TARNU_STANDIN_INITDB_FAIL", value, 8);
    if (n > 0 && n < 8 && std::wstring(value) == L"1") return true;
    wchar_t self[MAX_PATH];
    DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring marker(self, len);
    marker = marker.substr(0, marker.find_last_of(L'\\') + 1) + L"initdb.fail";
    return GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void WaitAtGate() {
    wchar_t name[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"TARNU_STANDIN_INITDB_GATE", name, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    HANDLE gate = OpenEventW(SYNCHRONIZE, FALSE, name);
    if (!gate) return;
    WaitForSingleObject(gate, 60000);
    CloseHandle(gate);
}

int Run(int argc, wchar_t** argv) {
    const wchar_t* expected[] = {L"--encoding=UTF8", L"--locale-provider=icu", L"--icu-locale=en-US.utf8",
                                 L"-c", L"max_connections=500", L"-c", L"listen_addresses=*", L"-D", nullptr,
                                 L"-U", L"tarnudb", nullptr, L"--auth=scram-sha-256"};
    bool argsOk = argc == 14;
    for (int i = 0; argsOk && i < 13; ++i) {
        std::wstring arg = argv[i + 1];
        if (expected[i]) argsOk = arg == expected[i];
        else if (i == 8) argsOk = !arg.empty();
        else argsOk = arg.rfind(L"--pwfile=", 0) == 0 && arg.size() > 9;
    }
    if (!argsOk) {
        std::string got;
        for (int i = 1; i < argc; ++i) got += " [" + Narrow(argv[i]) + "]";
        Err("initdb: error: unexpected argument list:" + got);
        return 2;
    }
    std::wstring dataDir = argv[9];
    std::wstring pwfile = std::wstring(argv[12]).substr(9);

    if (FailOnPurpose()) {
        Err("initdb: error: stand-in told to fail");
        return 1;
    }

    std::string password;
    if (!ReadFirstLine(pwfile, password)) {
        Err("initdb: error: could not open file \"" + Narrow(pwfile) + "\" for reading");
        return 1;
    }
    if (password.empty()) {
        Err("initdb: error: password file \"" + Narrow(pwfile) + "\" is empty");
        return 1;
    }

    Out("The files belonging to this database system will be owned by user \"tarnudb\".");
    Out("The database cluster will be initialized with this locale configuration:");
    Out("  locale provider:   icu");
    Out("  ICU locale:        en-US.utf8");

    if (IsDirectory(dataDir) && !IsEmptyDirectory(dataDir)) {
        Err("initdb: error: directory \"" + Narrow(dataDir) + "\" exists but is not empty");
        return 1;
    }
    if (!CreateTree(dataDir)) {
        Err("initdb: error: could not create directory \"" + Narrow(dataDir) + "\"");
        return 1;
    }
    Out("creating configuration files ... ok");
    bool ok = WriteText(dataDir + L"\\PG_VERSION", "17\n") &&
              WriteText(dataDir + L"\\postgresql.conf",
                        "# stand-in cluster configuration\nmax_connections = 500\nlisten_addresses = '*'\n") &&
              WriteText(dataDir + L"\\pg_hba.conf",
                        "# TYPE  DATABASE        USER            ADDRESS                 METHOD\n"
                        "local   all             all                                     scram-sha-256\n"
                        "host    all             all             127.0.0.1/32            scram-sha-256\n") &&
              WriteText(dataDir + L"\\standin_superuser", "tarnudb\n" + Fnv1a64Hex(password) + "\n");
    if (!ok) {
        Err("initdb: error: could not write to the data directory");
        return 1;
    }
    Out("Success. You can now start the database server.");
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    int code = Run(argc, argv);
    WaitAtGate();
    return code;
}
