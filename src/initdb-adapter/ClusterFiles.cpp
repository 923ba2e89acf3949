#include "ClusterFiles.h"

#include "async/errors.h"
#include "async/handles.h"
#include "support/PathUtil.h"

#include <optional>
#include <string_view>

namespace Tarnu::InitdbAdapter {

using TarnuDB::JoinPath;

namespace {

std::wstring Quoted(const std::wstring& path) { return L"\"" + path + L"\""; }

// A failure worded as initdb words one: what could not be done, then the system's reason.
Win32Error FileError(DWORD error, const std::wstring& what) {
    return Win32Error(error, what + L": " + Win32Error::SystemMessage(error));
}

// The folder's entries but "." and ".."; returns the error that stopped the listing, if any.
DWORD ListFolder(const std::wstring& folder, std::vector<WIN32_FIND_DATAW>& entries) {
    WIN32_FIND_DATAW entry{};
    UniqueFindHandle find(FindFirstFileExW(JoinPath(folder, L"*").c_str(), FindExInfoBasic, &entry,
                                           FindExSearchNameMatch, nullptr, 0));
    if (!find) {
        DWORD error = GetLastError();
        // A drive's root has no "." entry, so an empty one lists nothing at all.
        return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
    }
    do {
        std::wstring_view name = entry.cFileName;
        if (name != L"." && name != L"..") entries.push_back(entry);
    } while (FindNextFileW(find.get(), &entry));
    DWORD error = GetLastError();
    return error == ERROR_NO_MORE_FILES ? ERROR_SUCCESS : error;
}

std::string ReadWholeFile(const std::wstring& path) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        DWORD error = GetLastError();
        throw FileError(error, L"could not open file " + Quoted(path) + L" for reading");
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            DWORD error = GetLastError();
            throw FileError(error, L"could not read file " + Quoted(path));
        }
        if (got == 0) return text;
        text.append(buffer, got);
    }
}

// Moves the file over the target and returns the error that stopped it, if any. A virus scanner
// or an indexer that has just opened either file without delete sharing makes the move fail for
// a moment, so those refusals are tried again for a while, as PostgreSQL's own rename does.
DWORD MoveOver(const std::wstring& from, const std::wstring& to) {
    constexpr ULONGLONG kRetryFor = 10000;
    constexpr DWORD kRetryStep = 100;
    const ULONGLONG deadline = GetTickCount64() + kRetryFor;
    for (;;) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return ERROR_SUCCESS;
        DWORD error = GetLastError();
        bool held = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_LOCK_VIOLATION;
        if (!held || GetTickCount64() >= deadline) return error;
        Sleep(kRetryStep);
    }
}

// The new file's text reaches the disk before it takes the old file's place, so a crash leaves
// the old file or the new one, never a mix.
void WriteAndReplace(UniqueFile& file, const std::wstring& newPath, const std::wstring& path, const std::string& text) {
    DWORD written = 0;
    BOOL wrote = WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    DWORD error = wrote ? ERROR_DISK_FULL : GetLastError();  // a short write without an error
    if (!wrote || written != text.size()) throw FileError(error, L"could not write file " + Quoted(newPath));
    if (!FlushFileBuffers(file.get())) {
        error = GetLastError();
        throw FileError(error, L"could not fsync file " + Quoted(newPath));
    }
    if (!CloseHandle(file.release())) {
        error = GetLastError();
        throw FileError(error, L"could not close file " + Quoted(newPath));
    }
    error = MoveOver(newPath, path);
    if (error != ERROR_SUCCESS)
        throw FileError(error, L"could not rename file " + Quoted(newPath) + L" to " + Quoted(path));
}

void RemoveEntries(const std::wstring& folder, std::optional<Win32Error>& failure) {
    auto keep = [&failure](DWORD error, const std::wstring& what) {
        if (!failure) failure = FileError(error, what);
    };
    std::vector<WIN32_FIND_DATAW> entries;
    if (DWORD error = ListFolder(folder, entries)) keep(error, L"could not read directory " + Quoted(folder));
    for (const WIN32_FIND_DATAW& entry : entries) {
        std::wstring path = JoinPath(folder, entry.cFileName);
        bool isFolder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (isFolder && !(entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) RemoveEntries(path, failure);
        if (isFolder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str())) continue;
        DWORD error = GetLastError();
        keep(error, (isFolder ? L"could not remove directory " : L"could not remove file ") + Quoted(path));
    }
}

}  // namespace

DirectoryProbe ProbeDirectory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {DirectoryState::Absent};
        return {DirectoryState::Unreadable, error};
    }
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) return {DirectoryState::Other};
    std::vector<WIN32_FIND_DATAW> entries;
    DWORD error = ListFolder(path, entries);
    // An entry seen before the listing failed is enough to know the folder holds something.
    if (!entries.empty()) return {DirectoryState::Other};
    return error == ERROR_SUCCESS ? DirectoryProbe{DirectoryState::Empty} : DirectoryProbe{DirectoryState::Unreadable, error};
}

AfterInitdb ChooseAfterInitdb(DirectoryState before, DWORD exitCode, bool settingsAsked, bool holdsCluster) {
    if (exitCode != 0 || !settingsAsked || !holdsCluster) return AfterInitdb::Relay;
    switch (before) {
    case DirectoryState::Absent:
    case DirectoryState::Empty:
        return AfterInitdb::WriteSettings;
    case DirectoryState::Unreadable:
        return AfterInitdb::FailUnknownCluster;
    case DirectoryState::Other:
        break;
    }
    return AfterInitdb::Relay;
}

bool HoldsCluster(const std::wstring& dataDirectory) {
    DWORD attributes = GetFileAttributesW(JoinPath(dataDirectory, L"PG_VERSION").c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

void WriteSettingsFile(const std::wstring& path, const std::vector<Setting>& settings) {
    std::string text = ApplySettings(ReadWholeFile(path), settings);
    std::wstring newPath = path + L".new";
    UniqueFile file(CreateFileW(newPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        DWORD error = GetLastError();
        throw FileError(error, L"could not create file " + Quoted(newPath));
    }
    try {
        WriteAndReplace(file, newPath, path, text);
    } catch (...) {
        file.reset();
        DeleteFileW(newPath.c_str());
        throw;
    }
}

void RemoveTree(const std::wstring& folder, bool removeFolder) {
    std::optional<Win32Error> failure;
    RemoveEntries(folder, failure);
    if (removeFolder && !RemoveDirectoryW(folder.c_str())) {
        DWORD error = GetLastError();
        if (!failure) failure = FileError(error, L"could not remove directory " + Quoted(folder));
    }
    if (failure) throw *failure;
}

}  // namespace Tarnu::InitdbAdapter
