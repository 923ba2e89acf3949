// Real services, registry keys and folders for the support tests; each helper removes what it
// made when it goes out of scope, also when a test fails half-way.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/TestFiles.h"

namespace SupportTest {

inline constexpr const wchar_t* kServiceName = L"VAVOZIRIZO";
inline constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnuDB";

// Folder of the running test (fixtures live beside it).
std::wstring BinDirectory();
bool ServiceExists(const wchar_t* name);
bool UninstallKeyExists(REGSAM view);
std::wstring FallbackDataDirectory();  // C:\ProgramData\TarnuDB\Data
std::wstring ProgramDataTarnu();       // C:\ProgramData\TarnuDB

// A service created with CreateServiceW; deleted at the end.
class ScopedService {
public:
    ScopedService(const wchar_t* name, const std::wstring& binaryPath, const wchar_t* account);
    ~ScopedService();
    ScopedService(const ScopedService&) = delete;
    ScopedService& operator=(const ScopedService&) = delete;
    bool Created() const { return created_; }
    DWORD Error() const { return error_; }

private:
    std::wstring name_;
    bool created_ = false;
    DWORD error_ = 0;
};

// Deletes a service by name (marks it for deletion; gone once its last handle closes).
bool DeleteServiceByName(const wchar_t* name);

// The uninstall entry under HKLM in the given view; the whole key is removed at the end.
class ScopedUninstallKey {
public:
    explicit ScopedUninstallKey(REGSAM view = KEY_WOW64_64KEY);
    ~ScopedUninstallKey();
    ScopedUninstallKey(const ScopedUninstallKey&) = delete;
    ScopedUninstallKey& operator=(const ScopedUninstallKey&) = delete;
    bool SetString(const std::wstring& text, DWORD type = REG_SZ);
    bool SetDword(DWORD value);

private:
    REGSAM view_;
    HKEY key_ = nullptr;
};

// A fresh folder in the temporary folder (or at a given path); removed with its contents.
class ScopedDirectory {
public:
    ScopedDirectory();
    explicit ScopedDirectory(std::wstring path);
    ~ScopedDirectory();
    ScopedDirectory(const ScopedDirectory&) = delete;
    ScopedDirectory& operator=(const ScopedDirectory&) = delete;
    const std::wstring& Path() const { return path_; }
    // Creates the sub-folders of a relative path and returns the full path.
    std::wstring MakeDirectory(const std::wstring& relative) const;
    std::wstring WriteFile(const std::wstring& relative, std::string_view bytes) const;
    std::wstring CopyIn(const std::wstring& source, const std::wstring& relative) const;

private:
    std::wstring path_;
};

using TestFiles::RemoveTree;

// Runs a program to its end (bounded wait); returns its exit code, or none on a time-out.
std::optional<DWORD> RunProgram(const std::wstring& program, const std::wstring& arguments, DWORD timeoutMs = 30000);

}  // namespace SupportTest
