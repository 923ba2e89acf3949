// Steps that change the machine outside the install directory: the data directory's access
// rules, the uninstall entry and the machine-wide Path.
#include "InstallMan.h"

#include "AclEdit.h"
#include "DirectorySecurity.h"
#include "MachinePath.h"

#include "async/errors.h"
#include "async/handles.h"
#include "support/PathUtil.h"

#include <optional>
#include <string_view>
#include <utility>

namespace Tarnu::TarnuDB::Installer {

namespace {

constexpr wchar_t kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnuDB";
constexpr wchar_t kEnvironmentKey[] = L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";
constexpr DWORD kSettingChangeTimeoutMs = 1000;

// Reads the directory's list, applies the rule for the account, writes the list back. The list
// on disk changes only in the last call, so a failure before it leaves the directory as it was.
template <class GetSid>
void ChangeAccessRule(const std::wstring& path, GetSid getSid, AclChange change) {
    std::wstring fullPath = GetFullPath(path);
    DirectorySecurity security = ReadDirectorySecurity(fullPath);
    std::vector<BYTE> sid = getSid();
    AccessRule rule{sid.data(), kFullControlRights, kInheritToAll};
    DaclEditResult edit = EditDacl(security.Dacl, security.Control, rule, change);
    WriteDirectoryDacl(fullPath, edit);
}

void SetString(HKEY key, const wchar_t* name, const std::wstring& value, DWORD type = REG_SZ) {
    // Stored with its terminating NUL.
    ThrowIfWin32(RegSetValueExW(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
}

void SetDword(HKEY key, const wchar_t* name, DWORD value) {
    ThrowIfWin32(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value));
}

std::wstring ExpandEnvironment(const std::wstring& text) {
    std::wstring expanded(text.size() + 64, L'\0');
    for (;;) {
        DWORD n = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), static_cast<DWORD>(expanded.size()));
        if (n == 0) ThrowLastError();
        if (n <= expanded.size()) {
            expanded.resize(n - 1);  // n counts the terminating NUL
            return expanded;
        }
        expanded.resize(n);
    }
}

// The stored text of a string value and its type, unexpanded; none when the value is missing.
std::optional<std::pair<std::wstring, DWORD>> QueryStoredString(HKEY key, const wchar_t* name) {
    std::vector<BYTE> data(512);
    for (;;) {
        DWORD type = REG_NONE;
        DWORD size = static_cast<DWORD>(data.size());
        LSTATUS status = RegQueryValueExW(key, name, nullptr, &type, data.data(), &size);
        if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
        if (status == ERROR_MORE_DATA) {
            data.resize(size + sizeof(wchar_t));
            continue;
        }
        ThrowIfWin32(status);
        if (type != REG_SZ && type != REG_EXPAND_SZ)
            throw InvalidDataError(L"The machine-wide Path is not stored as text.");
        std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), size / sizeof(wchar_t));
        // The stored text may or may not end with its NUL.
        if (size_t nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
        return std::make_pair(std::move(text), type);
    }
}

}  // namespace

void InstallMan::SetAcl(const std::wstring& path) {
    Log(L"Setting ACL on " + path + L" for " + ServiceAccount + L"...");
    ChangeAccessRule(path, [this] { return LookupAccountSid(ServiceAccount); }, AclChange::Add);
}

void InstallMan::AddTemporaryAcl(const std::wstring& path) {
    Log(L"Setting temporary ACL on " + path + L"...");
    ChangeAccessRule(path, [] { return EveryoneSid(); }, AclChange::Add);
}

void InstallMan::RemoveTemporaryAcl(const std::wstring& path) {
    Log(L"Removing temporary ACL from " + path + L"...");
    ChangeAccessRule(path, [] { return EveryoneSid(); }, AclChange::Remove);
}

void InstallMan::WriteUninstallInfo(std::int64_t totalBytes) {
    Log(L"Writing uninstall info...");
    UniqueHKey key;
    ThrowIfWin32(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, nullptr, key.put(), nullptr));
    // The bare path, unquoted: detection takes its directory as the install directory.
    std::wstring uninstaller = JoinPath(InstallPath, L"TarnuDBUninstaller.exe");
    // KiB, truncated towards zero, its low 32 bits.
    DWORD estimatedSize = static_cast<DWORD>(static_cast<std::uint64_t>(totalBytes / 1024));
    SetDword(key.get(), L"NoModify", 1);
    SetDword(key.get(), L"NoRepair", 1);
    SetString(key.get(), L"DisplayName", L"TarnuDB");
    SetString(key.get(), L"DisplayIcon", uninstaller);
    SetString(key.get(), L"HelpLink", TARNU_PUBLISHER_URL);
    SetString(key.get(), L"Publisher", TARNU_PUBLISHER);
    SetString(key.get(), L"DisplayVersion", DetectedInstallInfo::CurrentVersion.ToString());
    SetString(key.get(), L"UninstallString", uninstaller);
    SetDword(key.get(), L"EstimatedSize", estimatedSize);
}

void InstallMan::AddInstallPathToMachinePath() {
    std::optional<std::pair<std::wstring, DWORD>> stored;
    {
        UniqueHKey key;
        ThrowIfWin32(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()));
        // Read as stored: references such as %SystemRoot% must survive the write-back.
        stored = QueryStoredString(key.get(), L"Path");
    }
    std::wstring text = stored ? stored->first : std::wstring();
    DWORD type = stored ? stored->second : REG_SZ;
    // The system expands the references of a REG_EXPAND_SZ Path only; in a plain one,
    // "%ProgramFiles%\TarnuDB" names a folder of that very name.
    PathEntryExpander expand = ExpandEnvironment;
    if (type != REG_EXPAND_SZ) expand = [](const std::wstring& entry) { return entry; };
    auto updated = AppendPathEntry(text, InstallPath, expand);
    if (!updated) return;
    {
        UniqueHKey key;
        ThrowIfWin32(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEnvironmentKey, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, key.put()));
        SetString(key.get(), L"Path", *updated, type);
    }

    // Every top-level window hears of it; one that does not answer costs up to the time-out.
    DWORD_PTR result = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"), SMTO_NORMAL,
                        kSettingChangeTimeoutMs, &result);
}

}  // namespace Tarnu::TarnuDB::Installer
