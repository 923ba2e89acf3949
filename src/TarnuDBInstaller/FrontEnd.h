// The front end's rules that need no window: the data-directory checks, the directory shown
// for a detected data directory and the wording of the configuration page.
#pragma once

#include "support/DetectedInstallInfo.h"
#include "support/PathUtil.h"

#include <windows.h>
#include <shlobj.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace Tarnu::TarnuDB::Installer {

// Fixed values of the front end.
inline constexpr const wchar_t* kWindowTitle = L"TarnuDB Installer";
inline constexpr const wchar_t* kProductFolderName = L"TarnuDB";
inline constexpr const wchar_t* kDataFolderName = L"Data";
inline constexpr const wchar_t* kServiceAccount = L"NT AUTHORITY\\Network Service";
inline constexpr std::int32_t kCompatibleDatabaseVersion = 17;
inline constexpr const wchar_t* kDataDirectoryMissingText = L"Data directory must be specified.";
inline constexpr const wchar_t* kDataDirectoryNotRootedText = L"Data directory must be rooted as an absolute path.";

// A member of the Unicode White_Space set.
bool IsWhiteSpace(wchar_t c) noexcept;
// Empty, or White_Space characters only.
bool IsBlank(std::wstring_view text) noexcept;
// Leading and trailing White_Space removed.
std::wstring TrimWhiteSpace(std::wstring_view text);
// The first character a slash or backslash, or a Latin letter followed by a colon.
bool IsRootedDataDirectory(std::wstring_view text) noexcept;

// Length of the path's root: the drive ("C:" or "C:\"), "\" alone, the server and share of a
// network path, or the device prefix with its first segment.
std::size_t PathRootLength(std::wstring_view path) noexcept;
// The text after the last separator that follows the root; empty for a bare root.
std::wstring_view LastPathSegment(std::wstring_view path) noexcept;
// The directory that holds the last segment, with '/' written as '\' and runs of separators
// after the root written as one; a root keeps its own separator.
std::wstring ContainingDirectory(std::wstring_view path);
// What the configuration page shows for a detected data directory: its containing directory
// when its last segment is "Data" (ignoring case), else the path as detected; none for none.
std::optional<std::wstring> DirectoryTextFor(const std::optional<std::wstring>& detectedDataPath);

// A known folder, else the environment variable, else the empty text.
std::wstring KnownFolderOrEnvironment(REFKNOWNFOLDERID folder, const wchar_t* variable);

// Three components (17.12.0.1 is 17.12.0); a version without a build component is written
// with the components it has (17.12).
std::wstring VersionText(const VersionValue& version);

struct ConfigPageWording {
    std::wstring Message;
    std::wstring ButtonText;
    // False when the detected database cannot be used: the page offers no button.
    bool ButtonVisible = true;
};

// The message and button of the configuration page for what detection found.
ConfigPageWording WordConfigPage(const DetectedInstallInfo& info, const VersionValue& current);

// What the user is told when the window cannot be built (a font that cannot be created, a
// failed detection): a first line, then the error's own text when it has one.
std::wstring StartupErrorText(std::exception_ptr error);

}  // namespace Tarnu::TarnuDB::Installer
