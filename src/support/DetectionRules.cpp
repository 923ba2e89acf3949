/*
 * Pure text rules used by install detection: version strings, the number in PG_VERSION, the
 * directory part of a path, the install root taken from the service program, and the decoding of
 * file bytes. TryParse splits on full stops and checks each part with ParseComponent.
 * DirectoryPart uses RootLength so that it never cuts into a drive or share root. None of these
 * reads the machine; only DecodeText's UTF-8 path relies on conversion helpers.
 */
#include "support/DetectionRules.h"

#include "async/errors.h"
#include "support/DetectedInstallInfo.h"

#include <windows.h>

#include <limits>
#include <vector>

namespace Tarnu::TarnuDB {

namespace {

// White space around a version component: tab to carriage return, and blank.
bool IsComponentSpace(wchar_t c) noexcept {
    // Narrower than IsUnicodeWhiteSpace: NEL, NBSP and the Unicode spaces do not count.
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

// After trimming, one plus sign and at least one digit must remain, so "+", "-1" and "" give none.
// The 64-bit sum is checked after each digit, so "2147483648" fails instead of wrapping.
std::optional<std::int32_t> ParseComponent(std::wstring_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsComponentSpace(text[begin])) ++begin;
    while (end > begin && IsComponentSpace(text[end - 1])) --end;
    if (begin < end && text[begin] == L'+') ++begin;
    if (begin == end) return std::nullopt;
    std::int64_t value = 0;
    for (size_t i = begin; i < end; ++i) {
        wchar_t c = text[i];
        if (c < L'0' || c > L'9') return std::nullopt;
        value = value * 10 + (c - L'0');
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    return static_cast<std::int32_t>(value);
}

bool IsSeparator(wchar_t c) noexcept {
    return c == L'\\' || c == L'/';
}

// Length of the root: "C:" or "C:\", "\", or "\\server\share".
size_t RootLength(std::wstring_view path) {
    if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
        size_t i = 2;
        for (int part = 0; part < 2 && i <= path.size(); ++part) {
            while (i < path.size() && !IsSeparator(path[i])) ++i;
            if (part == 0 && i < path.size()) ++i;
        }
        // The clamp keeps the result within the path when the share part is missing.
        return i > path.size() ? path.size() : i;
    }
    if (!path.empty() && IsSeparator(path[0])) return 1;
    if (path.size() >= 2 && path[1] == L':' &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')))
        return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
    return 0;
}

}  // namespace

// Every full stop splits, so an empty part such as the one in "1..2" fails. One part, as in "17",
// or five parts also fail. "17.12.0" gives {17, 12, 0, -1}, and unset components stay -1.
std::optional<VersionValue> VersionValue::TryParse(std::wstring_view text) {
    std::vector<std::wstring_view> parts;
    size_t start = 0;
    while (true) {
        size_t dot = text.find(L'.', start);
        parts.push_back(text.substr(start, dot == std::wstring_view::npos ? std::wstring_view::npos : dot - start));
        if (dot == std::wstring_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() < 2 || parts.size() > 4) return std::nullopt;
    std::int32_t values[4] = {0, 0, -1, -1};
    for (size_t i = 0; i < parts.size(); ++i) {
        auto value = ParseComponent(parts[i]);
        if (!value) return std::nullopt;
        values[i] = *value;
    }
    return VersionValue{values[0], values[1], values[2], values[3]};
}

namespace Detection {

// The same set as the command-line white space in ChildProcess.cpp, wider than IsComponentSpace.
bool IsUnicodeWhiteSpace(wchar_t c) noexcept {
    return (c >= 0x0009 && c <= 0x000D) || c == 0x0020 || c == 0x0085 || c == 0x00A0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Unlike version components, a minus sign is accepted. The limit for negatives is 2147483648, so
// "-2147483648" parses. " +16\r\n" gives 16, and "1 6" gives none.
std::optional<std::int32_t> ParseDatabaseVersion(std::wstring_view text) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsUnicodeWhiteSpace(text[begin])) ++begin;
    while (end > begin && IsUnicodeWhiteSpace(text[end - 1])) --end;
    bool negative = false;
    if (begin < end && (text[begin] == L'+' || text[begin] == L'-')) {
        negative = text[begin] == L'-';
        ++begin;
    }
    if (begin == end) return std::nullopt;
    std::int64_t value = 0;
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    for (size_t i = begin; i < end; ++i) {
        wchar_t c = text[i];
        if (c < L'0' || c > L'9') return std::nullopt;
        value = value * 10 + (c - L'0');
        if (value > limit) return std::nullopt;
    }
    return static_cast<std::int32_t>(negative ? -value : value);
}

std::optional<std::wstring> DirectoryPart(std::wstring_view path) {
    // Only blanks are checked here, so a path of just tabs goes on to the root test.
    if (path.find_first_not_of(L' ') == std::wstring_view::npos) return std::nullopt;
    size_t root = RootLength(path);
    size_t end = path.size();
    // A path no longer than its root, such as "C:\" or "\\srv\share", has no directory part.
    if (end <= root) return std::nullopt;
    // The loop stops on the last separator beyond the root, or at the root. C:\foo\bar gives
    // C:\foo, C:\file.exe gives C:\, and a bare file.exe gives an empty string.
    while (end > root && !IsSeparator(path[--end])) {
    }
    // Separators directly before the last one go as well (C:\foo\\bar gives C:\foo).
    while (end > root && IsSeparator(path[end - 1])) --end;
    std::wstring directory(path.substr(0, end));
    for (wchar_t& c : directory)
        if (c == L'/') c = L'\\';
    return directory;
}

std::optional<std::wstring> InstallPathFromProgram(std::wstring_view firstWord) {
    static constexpr std::wstring_view kSuffix = L"\\postgres\\bin\\pg_ctl.exe";
    if (firstWord.size() < kSuffix.size()) return std::nullopt;
    std::wstring_view tail = firstWord.substr(firstWord.size() - kSuffix.size());
    // The comparison is ordinal and ignores case: C:\T\POSTGRES\BIN\PG_CTL.EXE gives C:\T. A word
    // that is exactly the suffix gives an empty string.
    if (CompareStringOrdinal(tail.data(), static_cast<int>(tail.size()), kSuffix.data(),
                             static_cast<int>(kSuffix.size()), TRUE) != CSTR_EQUAL)
        return std::nullopt;
    return std::wstring(firstWord.substr(0, firstWord.size() - kSuffix.size()));
}

std::wstring DecodeText(std::string_view bytes) {
    auto starts = [&](std::string_view bom) { return bytes.substr(0, bom.size()) == bom; };
    using namespace std::string_view_literals;
    // With no byte order mark, the bytes are taken as UTF-8 at the end.
    if (starts("\xEF\xBB\xBF"sv)) return Utf8ToWide(bytes.substr(3));
    // UTF-32 is tested before UTF-16 because the little-endian UTF-32 mark begins with the
    // little-endian UTF-16 mark.
    bool utf32le = starts("\xFF\xFE\x00\x00"sv), utf32be = starts("\x00\x00\xFE\xFF"sv);
    if (utf32le || utf32be) {
        std::wstring text;
        // Trailing bytes that do not make up a whole unit are dropped, for UTF-32 here and for
        // UTF-16 below.
        for (size_t i = 4; i + 4 <= bytes.size(); i += 4) {
            auto b = [&](size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k])); };
            std::uint32_t cp = utf32le ? (b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24)
                                       : (b(3) | b(2) << 8 | b(1) << 16 | b(0) << 24);
            AppendCodePoint(text, cp);
        }
        return text;
    }
    bool utf16le = starts("\xFF\xFE"sv), utf16be = starts("\xFE\xFF"sv);
    if (utf16le || utf16be) {
        std::wstring text;
        for (size_t i = 2; i + 2 <= bytes.size(); i += 2) {
            auto lo = static_cast<unsigned char>(bytes[i + (utf16le ? 0 : 1)]);
            auto hi = static_cast<unsigned char>(bytes[i + (utf16le ? 1 : 0)]);
            // Each 16-bit unit is copied as it is, so surrogate pairs pass through unchanged.
            text += static_cast<wchar_t>(lo | hi << 8);
        }
        return text;
    }
    return Utf8ToWide(bytes);
}

}  // namespace Detection

}  // namespace Tarnu::TarnuDB
