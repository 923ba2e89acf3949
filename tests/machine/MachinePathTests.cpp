// The Path text edit: containment per ";"-separated entry and the one appended entry.
#include "TarnuDBInstaller/MachinePath.h"

#include "async/errors.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace Tarnu;
using namespace Tarnu::TarnuDB::Installer;

namespace {

// Stands in for ExpandEnvironmentStringsW with two known variables; unknown references stay.
std::wstring FakeExpand(const std::wstring& entry) {
    // Each known name is replaced wherever it occurs, matching case exactly, so "%programfiles%"
    // would stay as written. Any other reference, such as %Unknown%, is left untouched, like a
    // variable that expansion cannot resolve.
    std::wstring text = entry;
    for (auto [name, value] : {std::pair{L"%ProgramFiles%", L"C:\\Program Files"}, std::pair{L"%SystemRoot%", L"C:\\windows"}}) {
        for (size_t at = text.find(name); at != std::wstring::npos; at = text.find(name, at + 1))
            text.replace(at, wcslen(name), value);
    }
    return text;
}

constexpr const wchar_t* kDir = L"C:\\Program Files\\TarnuDB";

struct PathCase {
    const char* name;
    const wchar_t* stored;
    const wchar_t* directory;
    // An empty optional means an entry already names the directory, so AppendPathEntry returns
    // nothing to write.
    std::optional<std::wstring> expected;  // none: already on the Path, nothing to write
};

// An empty stored Path yields ";" plus the directory, and a trailing ";" is reused rather than
// doubled. Entries are compared after expansion, ignoring case, including non-ASCII letters, and a
// trailing backslash on either side. The appended text keeps the other entries' references
// unexpanded.
const PathCase kPathCases[] = {
    {"EmptyGetsSeparatorAndEntry", L"", kDir, L";C:\\Program Files\\TarnuDB"},
    {"AppendedAfterOneSeparator", L"C:\\windows\\system32;C:\\windows", kDir,
     L"C:\\windows\\system32;C:\\windows;C:\\Program Files\\TarnuDB"},
    {"TrailingSeparatorNotDoubled", L"C:\\windows;", kDir, L"C:\\windows;C:\\Program Files\\TarnuDB"},
    {"OtherCaseIsContained", L"C:\\windows;c:\\PROGRAM FILES\\tarnudb;C:\\tools", kDir, std::nullopt},
    {"TrailingBackslashIsContained", L"C:\\Program Files\\TarnuDB\\;C:\\windows", kDir, std::nullopt},
    {"DirectoryWithTrailingBackslashIsContained", L"C:\\windows;C:\\Program Files\\TarnuDB", L"C:\\Program Files\\TarnuDB\\",
     std::nullopt},
    {"LongerDirectoryIsNotContained", L"C:\\windows;C:\\Program Files\\TarnuDB2", kDir,
     L"C:\\windows;C:\\Program Files\\TarnuDB2;C:\\Program Files\\TarnuDB"},
    {"SubfolderIsNotContained", L"C:\\Program Files\\TarnuDB\\bin", kDir,
     L"C:\\Program Files\\TarnuDB\\bin;C:\\Program Files\\TarnuDB"},
    {"ReferenceExpandingToDirectoryIsContained", L"%SystemRoot%;%ProgramFiles%\\TarnuDB", kDir, std::nullopt},
    {"ReferencesKeptUnexpandedWhenAppending", L"%SystemRoot%\\system32;%ProgramFiles%\\TarnuDB2;%Unknown%\\x", kDir,
     L"%SystemRoot%\\system32;%ProgramFiles%\\TarnuDB2;%Unknown%\\x;C:\\Program Files\\TarnuDB"},
    {"NonAsciiLettersCompareWithoutCase", L"C:\\ÄPFEL\\Über", L"c:\\äpfel\\über", std::nullopt},
    {"EmptyDirectoryAddsNothing", L"C:\\windows", L"", std::nullopt},
};

class PathTable : public testing::TestWithParam<PathCase> {};

TEST_P(PathTable, AppendsOnlyWhenNoEntryNamesTheDirectory) {
    const PathCase& c = GetParam();
    std::optional<std::wstring> result = AppendPathEntry(c.stored, c.directory, FakeExpand);
    // ASSERT stops the test before a missing expected value could be dereferenced, and its message
    // shows the actual result or "none".
    ASSERT_EQ(result.has_value(), c.expected.has_value()) << (result ? WideToUtf8(*result) : std::string("none"));
    if (result) {
        EXPECT_EQ(WideToUtf8(*result), WideToUtf8(*c.expected));
    }
    // PathContainsEntry must agree with AppendPathEntry: it is true exactly when nothing would be
    // appended. The exception is an empty directory, for which nothing is appended and nothing
    // counts as contained.
    EXPECT_EQ(PathContainsEntry(c.stored, c.directory, FakeExpand), !c.expected.has_value() && *c.directory != L'\0');
}

INSTANTIATE_TEST_SUITE_P(Cases, PathTable, testing::ValuesIn(kPathCases),
                         [](const testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

TEST(MachinePath, EntriesAreExpandedOneByOne) {
    std::vector<std::wstring> seen;
    auto record = [&](const std::wstring& entry) {
        seen.push_back(entry);
        return entry;
    };
    // The expander returns each entry unchanged, so nothing matches kDir. It records its inputs,
    // which shows it is called once per non-empty entry with the raw entry text. The empty entry
    // between ";;" is skipped, and "%B%" arrives unexpanded rather than as part of the whole
    // string.
    EXPECT_FALSE(PathContainsEntry(L"A;;%B%;C", kDir, record));
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"A", L"%B%", L"C"}));
}

}  // namespace
