#include "EngineFiles.h"

#include "async/errors.h"

#include <windows.h>
#include <shlobj.h>

namespace Tarnu::TarnuDB::Installer {

std::wstring TempFolder() {
    using GetTempPath2Fn = DWORD(WINAPI*)(DWORD, LPWSTR);
    static const auto getTempPath2 = reinterpret_cast<GetTempPath2Fn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTempPath2W")));
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = getTempPath2 ? getTempPath2(MAX_PATH + 1, buffer) : GetTempPathW(MAX_PATH + 1, buffer);
    if (n == 0) ThrowLastError();
    if (n > MAX_PATH + 1) throw Win32Error(ERROR_BUFFER_OVERFLOW);
    std::wstring folder(buffer, n);
    if (folder.back() != L'\\') folder += L'\\';
    return folder;
}

std::wstring GetFullPath(const std::wstring& path) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0) ThrowLastError();
        if (n < full.size()) {
            full.resize(n);
            return full;
        }
        full.resize(n);  // n counts the terminating NUL when the buffer was too small
    }
}

void CreateDirectoryTree(const std::wstring& givenPath) {
    // The shell's call takes only absolute paths with backslashes, while a data directory may
    // be typed with forward slashes ("C:/db") or relative to the drive's root.
    std::wstring path = GetFullPath(givenPath);
    int rc = SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
    if (rc == ERROR_SUCCESS || rc == ERROR_ALREADY_EXISTS || rc == ERROR_FILE_EXISTS) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return;
        throw Win32Error(ERROR_ALREADY_EXISTS, L"Cannot create the directory " + path +
                                                   L": a file of that name exists.");
    }
    throw Win32Error(static_cast<DWORD>(rc));
}

}  // namespace Tarnu::TarnuDB::Installer
