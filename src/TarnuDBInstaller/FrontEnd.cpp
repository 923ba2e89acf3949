// Front-end rules that need no window.
#include "FrontEnd.h"

#include "async/errors.h"
#include "async/handles.h"

#include <cwchar>

namespace Tarnu::TarnuDB::Installer {

namespace {

bool IsSeparator(wchar_t c) noexcept { return c == L'\\' || c == L'/'; }

bool IsLatinLetter(wchar_t c) noexcept { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "\\?\" or "\\.\" (either separator).
bool IsDevicePath(std::wstring_view path) noexcept {
    // Only the four-character prefix is checked, so "\\.\" device names, "\\?\" long paths and
    // "\\?\UNC\" paths all match.
    return path.size() >= 4 && IsSeparator(path[0]) && IsSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
           IsSeparator(path[3]);
}

// "\\?\UNC\" (either separator, any case).
bool IsDeviceUncPath(std::wstring_view path) noexcept {
    return path.size() >= 8 && IsDevicePath(path) && (path[4] == L'U' || path[4] == L'u') &&
           (path[5] == L'N' || path[5] == L'n') && (path[6] == L'C' || path[6] == L'c') && IsSeparator(path[7]);
}

// Different lengths fail without the call; with TRUE, CompareStringOrdinal compares code units
// ignoring case, independent of the user's locale.
bool EqualsIgnoreCaseOrdinal(std::wstring_view a, std::wstring_view b) noexcept {
    if (a.size() != b.size()) return false;
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

}  // namespace

bool IsWhiteSpace(wchar_t c) noexcept {
    switch (c) {
        case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D: case 0x0020:
        case 0x0085: case 0x00A0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The run U+2000 to U+200A covers the sized spaces; U+200B, a zero-width space, falls
            // outside it.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool IsBlank(std::wstring_view text) noexcept {
    for (wchar_t c : text)
        if (!IsWhiteSpace(c)) return false;
    return true;
}

std::wstring TrimWhiteSpace(std::wstring_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && IsWhiteSpace(text[begin])) ++begin;
    while (end > begin && IsWhiteSpace(text[end - 1])) --end;
    // An all-blank text leaves begin equal to end and gives the empty text.
    return std::wstring(text.substr(begin, end - begin));
}

bool IsRootedDataDirectory(std::wstring_view text) noexcept {
    if (!text.empty() && IsSeparator(text[0])) return true;
    // Only the first two characters count, so "C:db", relative to drive C's current directory,
    // passes as rooted, as does "\db".
    return text.size() >= 2 && IsLatinLetter(text[0]) && text[1] == L':';
}

std::size_t PathRootLength(std::wstring_view path) noexcept {
    const std::size_t n = path.size();
    const bool device = IsDevicePath(path);
    const bool deviceUnc = device && IsDeviceUncPath(path);
    // A "\\?\UNC\" path is walked as a network path, other device paths take the branch below, and
    // a leading separator starts either a network path or the current drive's root.
    if ((!device || deviceUnc) && n > 0 && IsSeparator(path[0])) {
        if (deviceUnc || (n > 1 && IsSeparator(path[1]))) {
            // Network path: past the server and the share, up to the separator after the share.
            std::size_t i = deviceUnc ? 8 : 2;
            // The counter stops the walk at the second separator after the server begins: for
            // "\\srv\sh\dir" the root is "\\srv\sh", length 8, without its trailing separator.
            int separators = 2;
            while (i < n && (!IsSeparator(path[i]) || --separators > 0)) ++i;
            return i;
        }
        return 1;  // root of the current drive
    }
    if (device) {
        // The prefix, its first segment and the separator after it.
        std::size_t i = 4;
        while (i < n && !IsSeparator(path[i])) ++i;
        // The separator after the first segment belongs to the root: "\\?\C:\x" gives 7, that is
        // "\\?\C:\"; a prefix with no segment stays at 4.
        if (i < n && i > 4) ++i;
        return i;
    }
    // "C:\db" has root 3 and "C:db" root 2; anything else, such as "db\x", has none.
    if (n >= 2 && path[1] == L':' && IsLatinLetter(path[0])) return (n > 2 && IsSeparator(path[2])) ? 3 : 2;
    return 0;
}

std::wstring_view LastPathSegment(std::wstring_view path) noexcept {
    const std::size_t root = PathRootLength(path);
    // The walk stops at the root, so "C:\db\Data" gives "Data", while a trailing separator or a
    // bare "C:\" gives the empty text.
    for (std::size_t i = path.size(); i > root; --i)
        if (IsSeparator(path[i - 1])) return path.substr(i);
    return path.substr(root);
}

std::wstring ContainingDirectory(std::wstring_view path) {
    const std::size_t root = PathRootLength(path);
    std::size_t end = path.size();
    while (end > root && !IsSeparator(path[end - 1])) --end;  // drop the last segment
    while (end > root && IsSeparator(path[end - 1])) --end;   // and the separators before it
    std::wstring result;
    result.reserve(end);
    for (std::size_t i = 0; i < end; ++i) {
        wchar_t c = path[i] == L'/' ? L'\\' : path[i];
        // Separators after the root collapse into one, so "C:\db\\sub\Data" becomes "C:\db\sub",
        // and "C:\Data" keeps its root, "C:\".
        if (i > root && c == L'\\' && IsSeparator(path[i - 1])) continue;
        result += c;
    }
    return result;
}

std::optional<std::wstring> DirectoryTextFor(const std::optional<std::wstring>& detectedDataPath) {
    if (!detectedDataPath) return std::nullopt;
    // A detected "D:\TarnuDB\data" shows as "D:\TarnuDB"; any other last segment shows the path
    // unchanged.
    if (EqualsIgnoreCaseOrdinal(LastPathSegment(*detectedDataPath), kDataFolderName))
        return ContainingDirectory(*detectedDataPath);
    return *detectedDataPath;
}

std::wstring KnownFolderOrEnvironment(REFKNOWNFOLDERID folder, const wchar_t* variable) {
    UniqueCoTaskMemory<PWSTR> path;
    if (SUCCEEDED(SHGetKnownFolderPath(folder, 0, nullptr, path.put())) && path.get()) return path.get();
    DWORD size = GetEnvironmentVariableW(variable, nullptr, 0);
    // With no buffer the call returns the size needed including the terminating NUL; zero (no such
    // variable, or a failure) gives the empty text.
    while (size > 0) {
        std::wstring value(size, L'\0');
        DWORD written = GetEnvironmentVariableW(variable, value.data(), size);
        // On success the count excludes the NUL and so is below size; a value that grew meanwhile
        // returns the new required size instead.
        if (written < size) {
            value.resize(written);
            return value;
        }
        size = written;  // grew in between: try again with the new size
    }
    return {};
}

std::wstring VersionText(const VersionValue& version) {
    if (auto three = version.ToString3()) return *three;
    return version.ToString();
}

ConfigPageWording WordConfigPage(const DetectedInstallInfo& info, const VersionValue& current) {
    ConfigPageWording wording;
    const std::wstring c = VersionText(current);
    // No detected version means a fresh install; otherwise both comparisons decide, and a version
    // neither below nor above current is a reinstall.
    if (!info.Version) {
        wording.Message = L"This application will install TarnuDB v" + c + L".";
        wording.ButtonText = L"Install";
    } else if (*info.Version < current) {
        wording.Message = L"This application will upgrade TarnuDB v" + VersionText(*info.Version) + L" to v" + c + L".";
        wording.ButtonText = L"Upgrade";
    } else if (current < *info.Version) {
        wording.Message =
            L"This application will downgrade TarnuDB v" + VersionText(*info.Version) + L" to v" + c + L".";
        wording.ButtonText = L"Downgrade";
    } else {
        wording.Message = L"This application will reinstall TarnuDB v" + c + L".";
        wording.ButtonText = L"Reinstall";
    }
    // An incompatible database replaces whichever message was chosen and hides the button, so a
    // detected 16 against 17 offers no action; no detected database version keeps the wording.
    if (info.DatabaseVersion && *info.DatabaseVersion != kCompatibleDatabaseVersion) {
        wording.Message = L"Cannot install because the currently installed database version (" +
                          std::to_wstring(*info.DatabaseVersion) + L") is not compatible.";
        wording.ButtonVisible = false;
    }
    return wording;
}

std::wstring StartupErrorText(std::exception_ptr error) {
    std::wstring text = L"The installer could not start.";
    std::wstring detail;
    try {
        // A null pointer throws nothing and leaves only the first line.
        if (error) std::rethrow_exception(error);
    } catch (const Error& e) {
        // Our own errors carry the text the user needs; a nested cause adds to it.
        detail = e.Message().empty() ? std::wstring() : DescribeException(e);
    } catch (...) {
        detail = DescribeException(std::current_exception());
    }
    if (!detail.empty()) text += L"\r\n\r\n" + detail;
    return text;
}

}  // namespace Tarnu::TarnuDB::Installer
