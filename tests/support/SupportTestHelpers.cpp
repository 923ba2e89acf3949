/*
 * Creates and removes real system objects for the support tests: services through the service
 * control manager, the product's uninstall key under HKLM, and folders under the temporary folder,
 * each owned by a scoped object whose destructor takes it down. ScopedService deletes only a
 * service it created itself, through DeleteServiceByName, which stops a running service before
 * marking it for deletion. ScopedUninstallKey keeps the opened key in key_ for its two setters and
 * deletes the key by name in the chosen registry view at the end. ScopedDirectory builds every
 * path as its root, a backslash and a relative path, creating missing parent folders first.
 * RunProgram starts a program without a console window and waits a bounded time for its exit code.
 */
#include "SupportTestHelpers.h"

#include "common/StopService.h"

#include <shlobj.h>

#include <vector>

namespace SupportTest {

// Takes the full path of the running executable and cuts it at its last backslash, so the result
// has no trailing separator; the length returned by GetModuleFileNameW bounds the copy.
std::wstring BinDirectory() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\'));
}

// Only an explicit "does not exist" answer counts as absent: a service that cannot be opened for
// any other reason, such as access denied, is reported as present, while a manager that cannot be
// opened gives false.
bool ServiceExists(const wchar_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) return false;
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS);
    bool exists = service != nullptr || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
    if (service) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return exists;
}

// Opens the uninstall key read-only in the given registry view (32- or 64-bit); every status other
// than ERROR_FILE_NOT_FOUND, access errors included, counts as the key being there.
bool UninstallKeyExists(REGSAM view) {
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ | view, &key);
    if (key) RegCloseKey(key);
    return status != ERROR_FILE_NOT_FOUND;
}

// If the known folder cannot be resolved, path stays empty and the result is just "\TarnuDB";
// CoTaskMemFree is called either way and accepts a null pointer.
std::wstring ProgramDataTarnu() {
    wchar_t* folder = nullptr;
    std::wstring path;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &folder))) path = folder;
    CoTaskMemFree(folder);
    return path + L"\\TarnuDB";
}

std::wstring FallbackDataDirectory() {
    return ProgramDataTarnu() + L"\\Data";
}

// error_ keeps the code of whichever step failed, opening the manager or creating the service;
// created_ becomes true only when CreateServiceW succeeded, so a name that already exists shows up
// through Error() (ERROR_SERVICE_EXISTS) and is left alone by the destructor.
ScopedService::ScopedService(const wchar_t* name, const std::wstring& binaryPath, const wchar_t* account)
    : name_(name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        error_ = GetLastError();
        return;
    }
    // The display name equals the service name; the service is demand-start, runs in its own
    // process, and a null account lets the service manager pick its default account.
    SC_HANDLE service = CreateServiceW(manager, name, name, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binaryPath.c_str(), nullptr,
                                       nullptr, nullptr, account, nullptr);
    if (service) {
        created_ = true;
        CloseServiceHandle(service);
    } else {
        error_ = GetLastError();
    }
    CloseServiceHandle(manager);
}

// Deletion goes through DeleteServiceByName, which stops a running probe first; a service this
// object did not create is never touched.
ScopedService::~ScopedService() {
    if (created_) DeleteServiceByName(name_.c_str());
}

// Returns false when the manager or the service cannot be opened or DeleteService fails; true
// means only that the service is marked for deletion, which the system completes once every open
// handle to it is closed.
bool DeleteServiceByName(const wchar_t* name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    bool ok = false;
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_ALL_ACCESS);
    if (service) {
        // A running service is stopped first so that it goes away at once.
        SERVICE_STATUS status{};
        // A failed status query skips the stop and goes straight to deletion.
        if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED) StopServiceAndWait(service);
        ok = DeleteService(service) != FALSE;
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return ok;
}

// Whether creation worked shows only through key_: if it stays null, both setters return false. An
// existing key is opened, not replaced.
ScopedUninstallKey::ScopedUninstallKey(REGSAM view) : view_(view) {
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, 0, KEY_ALL_ACCESS | view, nullptr, &key_, nullptr);
}

// The key is deleted by name in view_ whether or not this object created it, so a key present
// before the test is gone afterwards too; the handle is closed first.
ScopedUninstallKey::~ScopedUninstallKey() {
    if (key_) RegCloseKey(key_);
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, view_, 0);
}

// The byte count includes the terminating null: "abc" is written as (3 + 1) * 2 = 8 bytes. The
// type is passed through as given, so a test can store the same text as REG_EXPAND_SZ or another
// type.
bool ScopedUninstallKey::SetString(const std::wstring& text, DWORD type) {
    return key_ && RegSetValueExW(key_, L"UninstallString", 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                                  static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

// Writes the same value name as SetString, so the later of the two calls replaces both the value
// and its type.
bool ScopedUninstallKey::SetDword(DWORD value) {
    return key_ && RegSetValueExW(key_, L"UninstallString", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                                  sizeof value) == ERROR_SUCCESS;
}

namespace {

// GetTempPathW returns a path ending in a backslash, so the name is appended directly; the process
// id plus a per-process counter keeps consecutive folders apart, e.g. "tarnu support 4242-1" then
// "tarnu support 4242-2".
std::wstring NewTempFolder() {
    static int counter = 0;
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring base(temp, n);
    // A blank in the name: paths with blanks must survive quoting.
    return base + L"tarnu support " + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
}

}  // namespace

// Delegates to the path constructor with a fresh temporary name.
ScopedDirectory::ScopedDirectory() : ScopedDirectory(NewTempFolder()) {}

// SHCreateDirectoryExW also creates missing parent folders; its result is ignored, so a folder
// that already exists is used as it is.
ScopedDirectory::ScopedDirectory(std::wstring path) : path_(std::move(path)) {
    SHCreateDirectoryExW(nullptr, path_.c_str(), nullptr);
}

// RemoveTree takes the folder and everything in it, including what the helpers below wrote.
ScopedDirectory::~ScopedDirectory() {
    RemoveTree(path_);
}

std::wstring ScopedDirectory::MakeDirectory(const std::wstring& relative) const {
    std::wstring full = path_ + L"\\" + relative;
    SHCreateDirectoryExW(nullptr, full.c_str(), nullptr);
    return full;
}

// Parent folders of the relative path are created first, and CREATE_ALWAYS truncates an existing
// file. The full path is returned even when the file could not be opened; the whole buffer goes
// out in one write.
std::wstring ScopedDirectory::WriteFile(const std::wstring& relative, std::string_view bytes) const {
    std::wstring full = path_ + L"\\" + relative;
    std::wstring parent = full.substr(0, full.find_last_of(L'\\'));
    SHCreateDirectoryExW(nullptr, parent.c_str(), nullptr);
    HANDLE file = CreateFileW(full.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
        CloseHandle(file);
    }
    return full;
}

// Same path rule as WriteFile; CopyFileW with FALSE overwrites an existing target.
std::wstring ScopedDirectory::CopyIn(const std::wstring& source, const std::wstring& relative) const {
    std::wstring full = path_ + L"\\" + relative;
    std::wstring parent = full.substr(0, full.find_last_of(L'\\'));
    SHCreateDirectoryExW(nullptr, parent.c_str(), nullptr);
    CopyFileW(source.c_str(), full.c_str(), FALSE);
    return full;
}

// The program is quoted as the first word of the command line, so a path with blanks stays one
// argument; passing it also as lpApplicationName means no search path is used. Arguments are
// appended as given.
std::optional<DWORD> RunProgram(const std::wstring& program, const std::wstring& arguments, DWORD timeoutMs) {
    std::wstring commandLine = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &si, &pi))
        return std::nullopt;
    // The thread handle is never used, so it is closed at once.
    CloseHandle(pi.hThread);
    std::optional<DWORD> result;
    if (WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(pi.hProcess, &code);
        result = code;
    } else {
        // On a time-out the process is ended with exit code 99 and no value is returned, the same
        // result as when CreateProcessW fails.
        TerminateProcess(pi.hProcess, 99);
    }
    CloseHandle(pi.hProcess);
    return result;
}

}  // namespace SupportTest
