// Stand-in for Microsoft's vc_redist.x64.exe: records how it was started and exits.
//
// Record: the file named by the environment variable TARNU_STANDIN_VCREDIST_RECORD, or else
// "tarnu_standin_vc_redist.txt" in the temporary folder (GetTempPathW), replaced on every run.
// UTF-8, one line per item, each ended by a line feed: first the whole command line as
// received (GetCommandLineW), then each argument after the program name, one per line.
// Before it exits it sleeps for TARNU_STANDIN_VCREDIST_DELAY_MS milliseconds when that is set.
// To hold a run at this step while a test acts: set TARNU_STANDIN_VCREDIST_GATE to the name of
// an event; before it exits it waits for that event (at most two minutes, against a test that
// died).
// Exit code: 0, or the decimal number in TARNU_STANDIN_VCREDIST_EXIT.
#include "common/StandInText.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace {

using StandInText::Narrow;

std::wstring Env(const wchar_t* name) {
    wchar_t value[MAX_PATH + 1];
    DWORD n = GetEnvironmentVariableW(name, value, MAX_PATH + 1);
    return (n > 0 && n <= MAX_PATH) ? std::wstring(value, n) : std::wstring();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring recordPath = Env(L"TARNU_STANDIN_VCREDIST_RECORD");
    if (recordPath.empty()) {
        wchar_t temp[MAX_PATH + 1];
        DWORD n = GetTempPathW(MAX_PATH + 1, temp);
        recordPath = std::wstring(temp, n) + L"tarnu_standin_vc_redist.txt";
    }
    std::string record = Narrow(GetCommandLineW()) + "\n";
    for (int i = 1; i < argc; ++i) record += Narrow(argv[i]) + "\n";

    HANDLE file = CreateFileW(recordPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(file, record.data(), static_cast<DWORD>(record.size()), &written, nullptr);
        CloseHandle(file);
    }

    std::wstring delay = Env(L"TARNU_STANDIN_VCREDIST_DELAY_MS");
    if (!delay.empty()) Sleep(static_cast<DWORD>(std::wcstoul(delay.c_str(), nullptr, 10)));

    std::wstring gateName = Env(L"TARNU_STANDIN_VCREDIST_GATE");
    if (!gateName.empty()) {
        HANDLE gate = OpenEventW(SYNCHRONIZE, FALSE, gateName.c_str());
        if (gate) {
            WaitForSingleObject(gate, 120'000);
            CloseHandle(gate);
        }
    }

    std::wstring exitCode = Env(L"TARNU_STANDIN_VCREDIST_EXIT");
    return exitCode.empty() ? 0 : static_cast<int>(std::wcstol(exitCode.c_str(), nullptr, 10));
}
