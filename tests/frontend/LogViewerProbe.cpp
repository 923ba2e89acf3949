// Plays the program associated with .log files: records the path it was asked to open. Each
// start writes a record file of its own into the folder "frontend-log-viewer-opened" beside
// itself, so probes started by quick clicks never compete for one file. A windows program
// without a console, so that nothing but the program itself has to start.
#include <windows.h>
#include <shellapi.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, n);
    folder = folder.substr(0, folder.find_last_of(L'\\') + 1) + L"frontend-log-viewer-opened";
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
