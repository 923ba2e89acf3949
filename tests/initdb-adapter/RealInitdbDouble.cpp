// Plays the real initdb behind the adapter in its tests: prints its program name and arguments
// on stdout (one a line, "arg: "), a warning on stderr, and creates the -D directory with a
// postgresql.conf of 15's lines (CR LF). It exits with the code in TARNU_INITDB_DOUBLE_EXIT
// (0 when unset), before writing anything when that code is not 0.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int wmain(int argc, wchar_t** argv) {
    std::wstring program = argv[0];
    std::wprintf(L"program: %ls\n", program.substr(program.find_last_of(L"\\/") + 1).c_str());
    std::wstring data;
    for (int i = 1; i < argc; ++i) {
        std::wprintf(L"arg: %ls\n", argv[i]);
        if (std::wstring(argv[i]) == L"-D" && i + 1 < argc) data = argv[i + 1];
    }
    std::fflush(stdout);
    std::fputs("initdb15: warning: enabling \"trust\" authentication for local connections\n", stderr);
    std::fflush(stderr);
    wchar_t code[16];
    DWORD n = GetEnvironmentVariableW(L"TARNU_INITDB_DOUBLE_EXIT", code, 16);
    int exitCode = n > 0 && n < 16 ? _wtoi(code) : 0;
    if (exitCode != 0 || data.empty()) return exitCode;
    CreateDirectoryW(data.c_str(), nullptr);
    const char conf[] =
        "#listen_addresses = 'localhost'\t\t# what IP address(es) to listen on;\r\n"
        "max_connections = 100\t\t\t# (change requires restart)\r\n";
    HANDLE file = CreateFileW((data + L"\\postgresql.conf").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 9;
    DWORD written = 0;
    WriteFile(file, conf, sizeof conf - 1, &written, nullptr);
    CloseHandle(file);
    return 0;
}
