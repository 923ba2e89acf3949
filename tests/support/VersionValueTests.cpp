// Version values: order, three-component text, the text rule; and detection's other text rules.
#include "support/DetectedInstallInfo.h"
#include "support/DetectionRules.h"
#include "support/PathUtil.h"

#include <gtest/gtest.h>

using namespace Tarnu::TarnuDB;
using namespace Tarnu::TarnuDB::Detection;

namespace {

// Parses text for comparisons; a text that does not parse is recorded as a test failure naming the
// text, and a default VersionValue is returned so the calling expectation still runs.
VersionValue V(const wchar_t* text) {
    auto v = VersionValue::TryParse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v.value_or(VersionValue{});
}

}  // namespace

// Each pair is checked in both directions. The first two pairs show a missing component, stored as
// -1, ordering below an explicit 0: "17.12" is 17.12.-1.-1 and sorts below 17.12.0.-1.
TEST(VersionValue, OrdersComponentByComponentWithUndefinedBelowZero) {
    const std::pair<const wchar_t*, const wchar_t*> lower[] = {
        {L"17.12", L"17.12.0"},      {L"17.12.0", L"17.12.0.0"}, {L"17.11.2.0", L"17.12.0.1"},
        {L"17.12.0.1", L"17.12.0.5"}, {L"9.99.99.99", L"10.0"},   {L"17.12.0.1", L"17.12.1"},
    };
    for (auto [a, b] : lower) {
        EXPECT_LT(V(a), V(b)) << a << " < " << b;
        EXPECT_GT(V(b), V(a)) << b << " > " << a;
        EXPECT_NE(V(a), V(b));
    }
    EXPECT_EQ(V(L"17.12.0.1"), (VersionValue{17, 12, 0, 1}));
    EXPECT_EQ(V(L"17.12"), (VersionValue{17, 12, -1, -1}));
}

// ToString3 keeps the first three components and drops the fourth; leading zeros vanish because
// components are numbers, and a version with only two components has no three-part text.
TEST(VersionValue, ThreeComponentText) {
    const std::pair<const wchar_t*, std::optional<std::wstring>> cases[] = {
        {L"17.12.0.1", L"17.12.0"}, {L"17.12.0.5", L"17.12.0"}, {L"17.12.3", L"17.12.3"},
        {L"017.012.000.1", L"17.12.0"}, {L"17.12", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(V(text).ToString3(), expected) << text;
    // The fourth component 1 of CurrentVersion does not show in its three-part text.
    EXPECT_EQ(DetectedInstallInfo::CurrentVersion, (VersionValue{17, 12, 0, 1}));
    EXPECT_EQ(DetectedInstallInfo::CurrentVersion.ToString3(), std::optional<std::wstring>(L"17.12.0"));
}

// Two to four dot-separated components are accepted; blanks, tabs and a plus sign around a
// component are allowed, but a blank inside a number, a minus sign, an empty component or a value
// above 2147483647 rejects the whole text.
TEST(VersionValue, TextRule) {
    const std::pair<const wchar_t*, std::optional<VersionValue>> cases[] = {
        {L"17.12.0.1", VersionValue{17, 12, 0, 1}},
        {L"17.12", VersionValue{17, 12, -1, -1}},
        {L"17.12.3", VersionValue{17, 12, 3, -1}},
        {L" 17 . +12 .\t0 . 1 ", VersionValue{17, 12, 0, 1}},
        {L"2147483647.0", VersionValue{2147483647, 0, -1, -1}},
        {L"17", std::nullopt},
        {L"17.12.0.1.5", std::nullopt},
        {L"17.12.0.1-beta", std::nullopt},
        {L"17,12,0,1", std::nullopt},
        {L"17.x", std::nullopt},
        {L"17..1", std::nullopt},
        {L"17.-1", std::nullopt},
        {L"2147483648.0", std::nullopt},
        {L"1 7.0", std::nullopt},
        {L"", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(VersionValue::TryParse(text), expected) << "[" << text << "]";
}

// The integer may carry surrounding blanks, tabs, line ends and the no-break space U+00A0. The
// lowest value is written as -2147483647 - 1 so the expected literal stays a 32-bit int.
TEST(DetectionRules, DatabaseVersionInteger) {
    const std::pair<const wchar_t*, std::optional<std::int32_t>> cases[] = {
        {L"17\n", 17}, {L"17\r\n", 17}, {L" 16 ", 16}, {L"+17", 17}, {L"\t-3\u00A0", -3},
        {L"2147483647", 2147483647}, {L"-2147483648", -2147483647 - 1},
        {L"2147483648", std::nullopt}, {L"17.0", std::nullopt}, {L"1 7", std::nullopt},
        {L"abc", std::nullopt}, {L"", std::nullopt}, {L" \r\n", std::nullopt}, {L"+", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(ParseDatabaseVersion(text), expected) << "[" << text << "]";
}

// Forward slashes come back as backslashes, doubled separators collapse and a drive root keeps its
// backslash; a leading quote stays part of the text. Text without a separator gives an empty
// string, while blank text or a bare root gives none.
TEST(DetectionRules, DirectoryPartOfTheUninstallString) {
    const std::pair<const wchar_t*, std::optional<std::wstring>> cases[] = {
        {L"C:\\Program Files\\TarnuDB\\TarnuDBUninstaller.exe", L"C:\\Program Files\\TarnuDB"},
        {L"C:\\x.exe", L"C:\\"},
        {L"C:/a/b/u.exe", L"C:\\a\\b"},
        {L"C:\\a\\\\u.exe", L"C:\\a"},
        {L"\"C:\\Program Files\\T\\u.exe\"", L"\"C:\\Program Files\\T"},
        {L"u.exe", L""},
        {L"", std::nullopt},
        {L"   ", std::nullopt},
        {L"C:\\", std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(DirectoryPart(text), expected) << "[" << text << "]";
}

// Only text ending in \postgres\bin\pg_ctl.exe, in any letter case, yields the part before that
// ending; with nothing before it the result is an empty path, not none.
TEST(DetectionRules, InstallPathFromTheProgramWord) {
    const std::pair<const wchar_t*, std::optional<std::wstring>> cases[] = {
        {L"C:\\Program Files\\TarnuDB\\postgres\\bin\\pg_ctl.exe", L"C:\\Program Files\\TarnuDB"},
        {L"C:\\T\\POSTGRES\\BIN\\PG_CTL.EXE", L"C:\\T"},
        {L"C:\\T\\postgres\\bin\\pg_ctl.exe.bak", std::nullopt},
        {L"C:\\T\\pg_ctl.exe", std::nullopt},
        {L"C:\\other\\server.exe", std::nullopt},
        {L"\\postgres\\bin\\pg_ctl.exe", L""},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(InstallPathFromProgram(word), expected) << word;
}

// A backslash is added only when the first part does not already end in a separator, and a forward
// slash counts as one; an empty first part yields the name alone.
TEST(DetectionRules, JoinPathAndTextDecoding) {
    EXPECT_EQ(JoinPath(L"C:\\T", L"tarnudb.exe"), L"C:\\T\\tarnudb.exe");
    EXPECT_EQ(JoinPath(L"C:\\T\\", L"tarnudb.exe"), L"C:\\T\\tarnudb.exe");
    EXPECT_EQ(JoinPath(L"C:/T/", L"tarnudb.exe"), L"C:/T/tarnudb.exe");
    EXPECT_EQ(JoinPath(L"", L"tarnudb.exe"), L"tarnudb.exe");

    using namespace std::string_view_literals;
    // The sv literals keep their embedded zero bytes, where a plain string literal would end. Text
    // without a byte-order mark passes through; UTF-8, UTF-16 little- and big-endian and UTF-32
    // little-endian marks are recognised and removed.
    EXPECT_EQ(DecodeText("17\n"sv), L"17\n");
    EXPECT_EQ(DecodeText("\xEF\xBB\xBF" "17"sv), L"17");
    EXPECT_EQ(DecodeText("\xFF\xFE" "1\0" "7\0"sv), L"17");
    EXPECT_EQ(DecodeText("\xFE\xFF" "\0" "1\0" "7"sv), L"17");
    EXPECT_EQ(DecodeText("\xFF\xFE\0\0" "1\0\0\0"sv), L"1");
}
