#include "EngineFiles.h"

#include "async/errors.h"
#include "support/ControlCharacters.h"

#include <windows.h>

#include <cwchar>
#include <vector>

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

std::wstring EscapeControlCharacters(std::wstring_view text) {
    std::wstring shown;
    shown.reserve(text.size());
    for (wchar_t c : text) {
        // Some log viewers also break lines at the line and paragraph separators.
        if (!IsControlCharacter(c) && c != L'\u2028' && c != L'\u2029') {
            shown += c;
            continue;
        }
        wchar_t escaped[8];
        swprintf(escaped, 8, L"U+%04X", static_cast<unsigned>(c));
        shown += escaped;
    }
    return shown;
}

void ThrowPathError(DWORD error, const std::wstring& path) {
    throw Win32Error(error, Win32Error::SystemMessage(error) + L" (" + EscapeControlCharacters(path) + L")");
}

namespace {

bool IsDirectory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates one directory: true when it is there afterwards (an existing one, a drive or share
// root included), false when its parent is missing; any other refusal throws.
bool CreateOneDirectory(const std::wstring& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    DWORD error = GetLastError();
    if (IsDirectory(path)) return true;
    if (error == ERROR_ALREADY_EXISTS)
        throw Win32Error(ERROR_ALREADY_EXISTS, L"Cannot create the directory " + EscapeControlCharacters(path) +
                                                    L": a file of that name exists.");
    if (error == ERROR_PATH_NOT_FOUND) return false;
    ThrowPathError(error, path);
}

}  // namespace

void CreateDirectoryTree(const std::wstring& givenPath) {
    // A data directory may be typed with forward slashes ("C:/db") or relative to the drive's root.
    std::wstring path = GetFullPath(givenPath);
    // Go up to the deepest directory that exists, then create the missing ones downwards. A loop,
    // not recursion: a package name may hold thousands of folders and this runs on a pool thread.
    // Not SHCreateDirectoryExW: it refuses paths beyond MAX_PATH, which CreateDirectoryW takes.
    std::vector<size_t> missing;  // ends of the directories still to create, deepest first
    size_t end = path.size();
    while (!CreateOneDirectory(path.substr(0, end))) {
        size_t cut = end > 1 ? path.find_last_of(L"\\/", end - 2) : std::wstring::npos;
        // A drive ("C:\\") or a share ("\\\\server") is not created here.
        if (cut == std::wstring::npos || cut == 0 || path[cut - 1] == L':' || path[cut - 1] == L'\\')
            ThrowPathError(ERROR_PATH_NOT_FOUND, path.substr(0, end));
        missing.push_back(end);
        end = cut;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        if (!CreateOneDirectory(path.substr(0, *it))) ThrowPathError(ERROR_PATH_NOT_FOUND, path.substr(0, *it));
}

}  // namespace Tarnu::TarnuDB::Installer
