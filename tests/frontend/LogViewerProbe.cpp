// Plays the program associated with .log files: records the path it was asked to open. Each
// start writes a record file of its own into the folder "frontend-log-viewer-opened" in the
// temporary folder (one per Wine prefix, so runs side by side keep apart), so probes started
// by quick clicks never compete for one file. A windows program without a console, so that
// nothing but the program itself has to start.
#include <windows.h>
#include <shellapi.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return 1;
    const std::wstring folder = std::wstring(temp, n) + L"frontend-log-viewer-opened";
    CreateDirectoryW(folder.c_str(), nullptr);  // the first probe makes it

    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const std::wstring path = argv && argc > 1 ? argv[1] : L"";
    LocalFree(argv);

    // A name no other probe holds: the process id, and a counter past any record that an
    // earlier process with the same id left.
    const std::wstring stem = folder + L"\\" + std::to_wstring(GetCurrentProcessId()) + L"-";
    for (unsigned i = 0; i < 10000; ++i) {
        const std::wstring record = stem + std::to_wstring(i) + L".txt";
        HANDLE file = CreateFileW(record.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return 1;
        }
        DWORD written = 0;
        const DWORD size = static_cast<DWORD>(path.size() * sizeof(wchar_t));
        const bool ok = WriteFile(file, path.data(), size, &written, nullptr) && written == size;
        CloseHandle(file);
        return ok ? 0 : 1;
    }
    return 1;
}
