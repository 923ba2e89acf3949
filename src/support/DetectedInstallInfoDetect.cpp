// Install detection: reads the service's configuration, the uninstall entry, the installed
// program's version resource and PG_VERSION. Reads only; changes nothing on the machine.
#include "async/errors.h"
#include "async/handles.h"
#include "support/DetectedInstallInfo.h"
#include "support/DetectionRules.h"
#include "support/PathUtil.h"
#include "support/Util.h"
#include "support/WindowsService.h"

#include <knownfolders.h>
#include <shlobj.h>
#include <windows.h>

#include <algorithm>
#include <cwchar>
#include <vector>

namespace Tarnu::TarnuDB {

using namespace Detection;

namespace {

// The name of the service whose configuration GetServiceInfo reads.
constexpr const wchar_t* kServiceName = L"VAVOZIRIZO";
// Read under HKEY_LOCAL_MACHINE only when the service gives no install path.
constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnuDB";

// A path that does not exist or cannot be queried counts as neither a file nor a directory.
bool IsFile(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool IsDirectory(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The directory part of "UninstallString" under HKLM (native 64-bit view), opened read-only.
std::optional<std::wstring> InstallPathFromUninstallEntry() {
    UniqueHKey key;
    // A missing key, or one that cannot be opened for reading, gives no path.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return std::nullopt;

    DWORD type = 0;
    DWORD size = 0;
    std::vector<wchar_t> data;
    // The first query passes no buffer, to learn the value's size in bytes.
    LSTATUS status = RegQueryValueExW(key.get(), L"UninstallString", nullptr, &type, nullptr, &size);
    // The value may grow between the two calls: retry with the size reported.
    for (int attempt = 0; status == ERROR_SUCCESS || status == ERROR_MORE_DATA; ++attempt) {
        // At most nine sized reads are made; a value that keeps growing gives no path.
        if (attempt > 8) return std::nullopt;
        // Two extra characters are allocated, and one character less than the buffer is offered.
        // The last element therefore always stays NUL: a 10-byte value gets 7 characters, of which
        // 12 bytes are offered.
        data.assign(size / sizeof(wchar_t) + 2, L'\0');
        DWORD bytes = static_cast<DWORD>((data.size() - 1) * sizeof(wchar_t));
        status = RegQueryValueExW(key.get(), L"UninstallString", nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                  &bytes);
        if (status == ERROR_SUCCESS) {
            size = bytes;
            break;
        }
        // On ERROR_MORE_DATA, bytes holds the size now needed for the next attempt.
        if (status == ERROR_MORE_DATA) size = bytes;
    }
    if (status != ERROR_SUCCESS) return std::nullopt;
    // Only string types are accepted; any other type, such as binary, gives no path.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;

    // The stored text ends at its first NUL (the value may or may not carry one).
    std::wstring text(data.data(), wcsnlen(data.data(), size / sizeof(wchar_t)));
    if (type == REG_EXPAND_SZ) {
        // The first call returns the characters needed, including the NUL.
        DWORD needed = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
        if (needed == 0) return std::nullopt;
        std::wstring expanded(needed, L'\0');
        DWORD written = ExpandEnvironmentStringsW(text.c_str(), expanded.data(), needed);
        // A result larger than the buffer means the variables changed between the calls.
        if (written == 0 || written > needed) return std::nullopt;
        expanded.resize(wcsnlen(expanded.c_str(), written));
        text = std::move(expanded);
    }
    return DirectoryPart(text);
}

// The FileVersion text of the string table: the first translation listed, then the usual
// English tables; the first non-empty text wins.
std::optional<std::wstring> ReadFileVersionText(const std::wstring& path) {
    DWORD ignored = 0;
    // The size is in bytes; zero means the file has no version resource or cannot be read.
    DWORD size = GetFileVersionInfoSizeExW(FILE_VER_GET_LOCALISED, path.c_str(), &ignored);
    if (size == 0) return std::nullopt;
    // The buffer is made of 64-bit elements so that the block is 8-byte aligned, rounded up to
    // hold size bytes.
    std::vector<std::uint64_t> block(size / sizeof(std::uint64_t) + 1, 0);
    if (!GetFileVersionInfoExW(FILE_VER_GET_LOCALISED | FILE_VER_GET_NEUTRAL, path.c_str(), 0, size, block.data()))
        return std::nullopt;

    std::wstring first = L"040904E4";
    void* translation = nullptr;
    UINT translationBytes = 0;
    if (VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", &translation, &translationBytes) &&
        translation != nullptr && translationBytes >= 4) {
        // Each translation entry is two WORDs, formatted as eight hex digits to name a string
        // table.
        const auto* pair = static_cast<const WORD*>(translation);
        wchar_t text[16];
        swprintf(text, 16, L"%04X%04X", pair[0], pair[1]);
        first = text;
    }
    std::vector<std::wstring> tables{first};
    // A fallback equal to the entry just before it is not added again, so the list holds at most
    // four names.
    for (const wchar_t* fallback : {L"040904B0", L"040904E4", L"04090000"}) {
        if (tables.back() != fallback) tables.emplace_back(fallback);
    }
    for (const std::wstring& table : tables) {
        std::wstring query = L"\\StringFileInfo\\" + table + L"\\FileVersion";
        void* value = nullptr;
        UINT chars = 0;
        // chars counts wide characters, and the text is cut at its first NUL.
        if (!VerQueryValueW(block.data(), query.c_str(), &value, &chars) || value == nullptr || chars == 0) continue;
        std::wstring text(static_cast<const wchar_t*>(value), wcsnlen(static_cast<const wchar_t*>(value), chars));
        if (!text.empty()) return text;
    }
    return std::nullopt;
}

std::optional<VersionValue> ReadInstalledVersion(const std::wstring& installPath) {
    // Without the program file there is no version, and the version resource is not read.
    std::wstring program = JoinPath(installPath, L"tarnudb.exe");
    if (!IsFile(program)) return std::nullopt;
    try {
        auto text = ReadFileVersionText(program);
        if (!text) return std::nullopt;
        // Text that is not two to four dotted numbers, such as "1.2.3 beta", gives no version.
        return VersionValue::TryParse(*text);
    } catch (...) {
        // Any failure while reading the version leaves it unset.
        return std::nullopt;
    }
}

// C:\ProgramData\TarnuDB\Data, when it holds pg_hba.conf and PG_VERSION.
std::optional<std::wstring> FallbackDataPath() {
    UniqueCoTaskMemory<wchar_t*> programData;
    // The folder text is freed by UniqueCoTaskMemory when it goes out of scope.
    if (FAILED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, programData.put())) || !programData)
        return std::nullopt;
    std::wstring candidate = JoinPath(JoinPath(programData.get(), L"TarnuDB"), L"Data");
    if (!IsDirectory(candidate)) return std::nullopt;
    // A folder counts as a data directory only when it holds both files.
    if (!IsFile(JoinPath(candidate, L"pg_hba.conf")) || !IsFile(JoinPath(candidate, L"PG_VERSION")))
        return std::nullopt;
    return candidate;
}

// A file that exists but cannot be read is a failure of detection.
std::string ReadWholeFile(const std::wstring& path) {
    // Only readers may share the file, so a process that has it open for writing makes the open
    // fail and throw.
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) ThrowLastError();
    std::string bytes;
    char buffer[4096];
    while (true) {
        DWORD read = 0;
        // The file is read in 4096-byte pieces until ReadFile reports zero bytes.
        if (!ReadFile(file.get(), buffer, sizeof buffer, &read, nullptr)) ThrowLastError();
        if (read == 0) break;
        bytes.append(buffer, read);
    }
    return bytes;
}

std::optional<std::int32_t> ReadDatabaseVersion(const std::wstring& dataPath) {
    std::wstring file = JoinPath(dataPath, L"PG_VERSION");
    // A missing PG_VERSION gives no version. One that exists but cannot be read throws through
    // Detect.
    if (!IsFile(file)) return std::nullopt;
    // The bytes are decoded by their byte order mark, then parsed: "16\n" gives 16.
    return ParseDatabaseVersion(DecodeText(ReadWholeFile(file)));
}

}  // namespace

std::tuple<std::optional<std::wstring>, std::optional<std::wstring>, std::optional<std::wstring>>
DetectedInstallInfo::GetServiceInfo() {
    std::unique_ptr<WindowsService> service = WindowsService::Open(kServiceName);
    // Open returns null when the service is absent, which gives three empty results.
    if (!service) return {std::nullopt, std::nullopt, std::nullopt};
    // Released on every path, also when a read fails.
    struct DisposeAtEnd {
        WindowsService& service;
        ~DisposeAtEnd() { service.Dispose(); }
    } disposeAtEnd{*service};

    // A service with no binary path, or an empty one, is treated as naming nothing.
    std::wstring commandLine = service->BinaryPath().value_or(std::wstring());
    if (commandLine.empty()) return {std::nullopt, std::nullopt, std::nullopt};
    std::vector<std::wstring> words = Util::ParseCommandLine(commandLine);
    // A blank command line splits into one empty word: it names nothing, as an empty one.
    if (std::all_of(words.begin(), words.end(), [](const std::wstring& word) { return word.empty(); }))
        return {std::nullopt, std::nullopt, std::nullopt};

    // The install root comes only from a first word ending in the postgres\bin\pg_ctl.exe suffix.
    // For C:\T\postgres\bin\pg_ctl.exe -D C:\T\Data, this gives install C:\T and data C:\T\Data.
    std::optional<std::wstring> installPath = InstallPathFromProgram(words.front());
    std::optional<std::wstring> dataPath;
    for (size_t i = 0; i < words.size(); ++i) {
        // Only the first "-D", matched exactly and case-sensitively, is looked at, and its value
        // is the next word.
        if (words[i] == L"-D") {
            // An empty word names no directory; taken as one, PG_VERSION would be read from the
            // current directory.
            if (i + 1 < words.size() && !words[i + 1].empty()) dataPath = words[i + 1];
            break;
        }
    }
    // An existing service with no account gives an empty string rather than none.
    std::wstring account = service->ServiceAccount().value_or(std::wstring());
    return {std::move(installPath), std::move(dataPath), std::move(account)};
}

std::shared_ptr<const DetectedInstallInfo> DetectedInstallInfo::Detect() {
    // Each later source is used only when the earlier one left its value unset. A database version
    // is read only when some data path was found.
    auto [installPath, dataPath, serviceAccount] = GetServiceInfo();
    if (!installPath) installPath = InstallPathFromUninstallEntry();

    std::optional<VersionValue> version;
    // Failures while reading the version only leave it unset; they never throw.
    if (installPath) version = ReadInstalledVersion(*installPath);

    if (!dataPath) dataPath = FallbackDataPath();

    std::optional<std::int32_t> databaseVersion;
    if (dataPath) databaseVersion = ReadDatabaseVersion(*dataPath);

    return std::make_shared<const DetectedInstallInfo>(std::move(version), std::move(installPath), std::move(dataPath),
                                                       std::move(serviceAccount), databaseVersion);
}

}  // namespace Tarnu::TarnuDB
