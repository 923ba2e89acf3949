// The front end's window-free rules: data-directory checks, joins, the shown directory and the
// configuration page's wording.
#include "TarnuDBInstaller/FrontEnd.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "async/errors.h"

using namespace Tarnu::TarnuDB;
using namespace Tarnu::TarnuDB::Installer;

// The loop counts every code unit from 0 through 0xFFFE that IsWhiteSpace accepts. Each listed
// value must also be accepted, so an equal count leaves no room for any character outside the set.
// A character added to or dropped from the rule therefore has to be added to or dropped from this
// set as well, or the count check fails.
TEST(DataDirectoryCheck, EveryUnicodeWhiteSpaceCharacterIsBlank) {
    const wchar_t set[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2001, 0x2002,
                           0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029,
                           0x202F, 0x205F, 0x3000};
    int count = 0;
    for (wchar_t c = 0; c < 0xFFFF; ++c) count += IsWhiteSpace(c) ? 1 : 0;
    EXPECT_EQ(count, static_cast<int>(std::size(set)));
    for (wchar_t c : set) {
        EXPECT_TRUE(IsWhiteSpace(c)) << std::hex << static_cast<int>(c);
        // Three copies check that a text made only of one such character is blank as a whole, not
        // just the character on its own.
        EXPECT_TRUE(IsBlank(std::wstring(3, c))) << std::hex << static_cast<int>(c);
    }
    // Near misses: zero-width space, BOM, information separators.
    for (wchar_t c : {wchar_t(0x200B), wchar_t(0xFEFF), wchar_t(0x1C), wchar_t(0x1F), wchar_t(0x180E)})
        EXPECT_FALSE(IsWhiteSpace(c)) << std::hex << static_cast<int>(c);
}

// Empty text is blank, and so is any mix of the accepted white space. One other character makes
// the text not blank, and that includes a zero-width character outside the set.
TEST(DataDirectoryCheck, BlankTexts) {
    EXPECT_TRUE(IsBlank(L""));
    EXPECT_TRUE(IsBlank(L"   "));
    EXPECT_TRUE(IsBlank(L"\t \t"));
    EXPECT_TRUE(IsBlank(L"\u3000\u00A0\r\n"));
    EXPECT_FALSE(IsBlank(L" x "));
    EXPECT_FALSE(IsBlank(L"\u200B"));
}

// The rooted check runs on the text as typed, before any trimming. Leading white space makes "
// C:\\TarnuDB" and "\tC:\\db" unrooted, while a trailing blank, as in "C:\\TarnuDB ", changes
// nothing. A drive needs an ASCII letter before the colon, so "1:\\db" and the non-ASCII letter
// both fail, and the rest may be drive-relative ("D:db", "z:x"). A leading backslash or forward
// slash also counts as rooted.
TEST(DataDirectoryCheck, RootedRuleSeesTheUntrimmedText) {
    struct Case { const wchar_t* text; bool rooted; };
    const Case cases[] = {
        {L"C:\\TarnuDB", true}, {L"c:", true},        {L"C:\\", true},     {L"D:db", true},
        {L"\\\\srv\\share\\db", true}, {L"\\db", true}, {L"/srv/db", true}, {L"z:x", true},
        {L"db", false},         {L"1:\\db", false},   {L".\\db", false},   {L" C:\\TarnuDB", false},
        {L"C", false},          {L":\\db", false},    {L"\u00C4:\\db", false}, {L"", false},
        {L"\tC:\\db", false},   {L"C:\\TarnuDB ", true},
    };
    // The case text goes into the failure message so that a failing row is named.
    for (const auto& c : cases) EXPECT_EQ(IsRootedDataDirectory(c.text), c.rooted) << c.text;
}

// Trimming runs first, including white space beyond ASCII, as in the last row. JoinPath then adds
// a backslash only when the trimmed text does not already end in a separator. So "/srv/db" gives
// "/srv/db\\Data" but "/srv/db/" gives "/srv/db/Data", and a bare "C:" gets a backslash and gives
// "C:\\Data".
TEST(DataDirectoryCheck, DataPathFromTheAcceptedText) {
    // What the install click makes of an accepted text: trimmed, then joined with "Data".
    struct Case { const wchar_t* text; const wchar_t* dataPath; };
    const Case cases[] = {
        {L"C:\\TarnuDB ", L"C:\\TarnuDB\\Data"},
        {L"C:", L"C:\\Data"},
        {L"C:\\", L"C:\\Data"},
        {L"D:db", L"D:db\\Data"},
        {L"\\\\server\\share\\folder", L"\\\\server\\share\\folder\\Data"},
        {L"/srv/db", L"/srv/db\\Data"},
        {L"/srv/db/", L"/srv/db/Data"},
        {L"C:\\db\u3000\t", L"C:\\db\\Data"},
    };
    for (const auto& c : cases) EXPECT_EQ(JoinPath(TrimWhiteSpace(c.text), kDataFolderName), c.dataPath) << c.text;
}

// An empty directory yields the name alone, with no leading separator. A directory that already
// ends in a backslash does not get a second one.
TEST(PathJoin, EmptyDirectoryGivesTheBareName) {
    EXPECT_EQ(JoinPath(L"", L"TarnuDB"), L"TarnuDB");
    EXPECT_EQ(JoinPath(L"C:\\Program Files", L"TarnuDB"), L"C:\\Program Files\\TarnuDB");
    EXPECT_EQ(JoinPath(L"C:\\ProgramData\\", L"TarnuDB"), L"C:\\ProgramData\\TarnuDB");
}

TEST(ShownDirectory, DataLastSegmentRule) {
    struct Case { const wchar_t* detected; const wchar_t* shown; };
    const Case cases[] = {
        {L"D:\\Db\\Data", L"D:\\Db"},
        {L"D:\\Db\\data", L"D:\\Db"},
        {L"D:\\Db\\DATA", L"D:\\Db"},
        {L"C:\\Data", L"C:\\"},
        {L"C:/Data", L"C:\\"},
        {L"D:\\Db//Data", L"D:\\Db"},
        {L"D:/a//b\\\\c/Data", L"D:\\a\\b\\c"},
        {L"D:\\Db\\Data\\", L"D:\\Db\\Data\\"},   // empty last segment: shown as detected
        {L"D:\\pgdata", L"D:\\pgdata"},
        {L"D:\\Db\\Datas", L"D:\\Db\\Datas"},
        {L"D:Data", L"D:"},
        {L"\\\\server\\Data", L"\\\\server\\Data"},  // a share root named Data
        {L"\\\\server\\Data\\", L"\\\\server\\Data\\"},
        {L"\\\\server\\share\\Data", L"\\\\server\\share"},
        {L"\\\\server\\share\\x\\Data", L"\\\\server\\share\\x"},
        {L"\\Data", L"\\"},
        {L"Data", L""},
        {L"\\\\?\\C:\\Db\\Data", L"\\\\?\\C:\\Db"},
        {L"\\\\?\\C:\\Data", L"\\\\?\\C:\\"},
    };
    for (const auto& c : cases) {
        auto shown = DirectoryTextFor(std::wstring(c.detected));
        ASSERT_TRUE(shown.has_value()) << c.detected;
        EXPECT_EQ(*shown, c.shown) << c.detected;
    }
    // When no data path was detected, no text is produced at all, which is different from
    // producing an empty text.
    EXPECT_FALSE(DirectoryTextFor(std::nullopt).has_value());
}

// A bare root has an empty last segment: a drive with or without its separator, or a
// server-and-share pair. None of these can match "Data". After a drive letter without a separator
// the rest counts as a segment ("C:x" gives "x"), and a forward slash separates segments just as a
// backslash does.
TEST(ShownDirectory, LastSegmentFollowsTheRoot) {
    EXPECT_EQ(LastPathSegment(L"C:\\"), L"");
    EXPECT_EQ(LastPathSegment(L"C:"), L"");
    EXPECT_EQ(LastPathSegment(L"C:x"), L"x");
    EXPECT_EQ(LastPathSegment(L"\\\\server\\share"), L"");
    EXPECT_EQ(LastPathSegment(L"D:\\a/b"), L"b");
}

namespace {

// The record's constructor takes the installed version first, the data path third and the database
// version fifth. The other two fields stay empty for every wording case here.
std::shared_ptr<const DetectedInstallInfo> Info(std::optional<VersionValue> version,
                                                std::optional<std::int32_t> databaseVersion = std::nullopt,
                                                std::optional<std::wstring> dataPath = std::nullopt) {
    return std::make_shared<const DetectedInstallInfo>(version, std::nullopt, dataPath, std::nullopt,
                                                       databaseVersion);
}

// The carried version's fourth component is 1, and the wording never prints it, so equal or higher
// installed builds still read as v17.12.0.
const VersionValue kCarried{17, 12, 0, 1};

}  // namespace

TEST(ConfigPageWording, TableOverDetectedInstallations) {
    struct Case {
        std::optional<VersionValue> installed;
        std::optional<std::int32_t> database;
        const wchar_t* message;
        const wchar_t* button;
        bool visible;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, L"This application will install TarnuDB v17.12.0.", L"Install", true},
        {VersionValue{17, 11, 2, 0}, std::nullopt, L"This application will upgrade TarnuDB v17.11.2 to v17.12.0.",
         L"Upgrade", true},
        {VersionValue{17, 12, 0, 5}, std::nullopt,
         L"This application will downgrade TarnuDB v17.12.0 to v17.12.0.", L"Downgrade", true},
        {VersionValue{17, 12, 0, 1}, 17, L"This application will reinstall TarnuDB v17.12.0.", L"Reinstall", true},
        // Two components: lower than 17.12.0.x, written as it is.
        {VersionValue{17, 12, -1, -1}, std::nullopt, L"This application will upgrade TarnuDB v17.12 to v17.12.0.",
         L"Upgrade", true},
        {VersionValue{18, 0, -1, -1}, std::nullopt, L"This application will downgrade TarnuDB v18.0 to v17.12.0.",
         L"Downgrade", true},
        {VersionValue{17, 12, 0, -1}, std::nullopt, L"This application will upgrade TarnuDB v17.12.0 to v17.12.0.",
         L"Upgrade", true},
        {VersionValue{17, 11, 2, 0}, 16,
         L"Cannot install because the currently installed database version (16) is not compatible.", L"Upgrade",
         false},
        {std::nullopt, 18, L"Cannot install because the currently installed database version (18) is not compatible.",
         L"Install", false},
        {std::nullopt, 0, L"Cannot install because the currently installed database version (0) is not compatible.",
         L"Install", false},
        {std::nullopt, -5, L"Cannot install because the currently installed database version (-5) is not compatible.",
         L"Install", false},
        {std::nullopt, 17, L"This application will install TarnuDB v17.12.0.", L"Install", true},
    };
    for (const auto& c : cases) {
        auto info = Info(c.installed, c.database);
        // Only the record and the carried version go into the wording; no window is involved.
        ConfigPageWording w = WordConfigPage(*info, kCarried);
        EXPECT_EQ(w.Message, c.message);
        EXPECT_EQ(w.ButtonText, c.button) << c.message;
        EXPECT_EQ(w.ButtonVisible, c.visible) << c.message;
    }
}

// The build's own CurrentVersion prints as "17.12.0", the same text the table's carried version
// gives, so the table's messages are the ones the real installer shows.
TEST(ConfigPageWording, CarriedVersionIsTheBuildsVersion) {
    EXPECT_EQ(VersionText(DetectedInstallInfo::CurrentVersion), L"17.12.0");
    EXPECT_EQ(WordConfigPage(*Info(std::nullopt), DetectedInstallInfo::CurrentVersion).Message,
              L"This application will install TarnuDB v17.12.0.");
}

// Program Files must come back rooted and equal, ignoring case, to the ProgramFiles environment
// variable. GetEnvironmentVariableW returns 0 when that variable is missing, which fails the
// assertion before the comparison runs. ProgramData only has to be rooted.
TEST(KnownFolders, ProgramFilesAndProgramData) {
    std::wstring programFiles = KnownFolderOrEnvironment(FOLDERID_ProgramFiles, L"ProgramFiles");
    ASSERT_TRUE(IsRootedDataDirectory(programFiles)) << programFiles;
    wchar_t env[MAX_PATH];
    ASSERT_GT(GetEnvironmentVariableW(L"ProgramFiles", env, MAX_PATH), 0u);
    EXPECT_EQ(CompareStringOrdinal(programFiles.c_str(), -1, env, -1, TRUE), CSTR_EQUAL);
    std::wstring programData = KnownFolderOrEnvironment(FOLDERID_ProgramData, L"ProgramData");
    EXPECT_TRUE(IsRootedDataDirectory(programData)) << programData;
}

// An error with empty text gives only the headline. A Win32Error adds a blank line, its type name,
// the system message and the code as eight hex digits, so ERROR_ACCESS_DENIED reads
// "(0x00000005)". A std::exception adds "std::exception: " and its what() text.
TEST(StartupError, TextNamesTheFailureWhenItHasOne) {
    auto error = [](auto e) { return std::make_exception_ptr(e); };
    EXPECT_EQ(StartupErrorText(error(Tarnu::Error(L""))), L"The installer could not start.");
    EXPECT_EQ(StartupErrorText(error(Tarnu::Win32Error(ERROR_ACCESS_DENIED))),
              L"The installer could not start.\r\n\r\nWin32Error: " + Tarnu::Win32Error::SystemMessage(ERROR_ACCESS_DENIED) +
                  L" (0x00000005)");
    EXPECT_EQ(StartupErrorText(error(std::runtime_error("boom"))),
              L"The installer could not start.\r\n\r\nstd::exception: boom");
}
