// The initdb adapter's rules: which arguments are settings, how a value is written, and how
// postgresql.conf changes. The expected lines are what PostgreSQL 16's initdb writes for the
// same -c options over 15's sample file.
#include "initdb-adapter/InitdbSettings.h"

#include "async/errors.h"

#include <gtest/gtest.h>

using namespace Tarnu::InitdbAdapter;

namespace {

using Args = std::vector<std::wstring>;

// Turns a wide argument into UTF-8 so that gtest can print, beside a failed expectation, which
// argument the row was about.
std::string WideForTest(const std::wstring& text) { return Tarnu::WideToUtf8(text); }

// One row: the arguments as the adapter receives them, the words that must reach the real initdb,
// the settings taken out in their order, and the data directory the split found.
struct SplitCase {
    const char* name;
    Args arguments;
    Args passOn;
    std::vector<Setting> settings;
    // Empty when no -D, --pgdata or operand names a folder; a lone operand counts only while no -D
    // is given, as the rows show.
    std::optional<std::wstring> dataDirectory;
};

class SplitArgumentsTest : public testing::TestWithParam<SplitCase> {};

// Every row here must split without an error, and PassOn and Settings are compared as ordered
// vectors, so a reordering fails too.
TEST_P(SplitArgumentsTest, TakesOutTheSettingsAndPassesTheRest) {
    const SplitCase& c = GetParam();
    AdapterArguments split = SplitArguments(c.arguments);
    EXPECT_EQ(split.PassOn, c.passOn);
    EXPECT_EQ(split.Settings, c.settings);
    EXPECT_EQ(split.DataDirectory, c.dataDirectory);
    EXPECT_FALSE(split.Error);
}

// In BundledFlagsBeforeC, "-nc" is split so that "-n" passes on and the next word "a=1" becomes a
// setting, while "-kDdata" passes whole because D takes the rest, "data", as its value; in
// AnOptionsValueThatLooksLikeC each "-c" is the value of -U, --auth or --pwfile and stays
// untouched.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitArgumentsTest,
    testing::Values(
        SplitCase{"TheInstallersArguments",
                  {L"--encoding=UTF8", L"--locale-provider=icu", L"--icu-locale=en-US.utf8", L"-c",
                   L"max_connections=500", L"-c", L"listen_addresses=*", L"-D", L"C:\\db dir\\Data", L"-U",
                   L"tarnudb", L"--pwfile=C:\\temp\\pw.tmp", L"--auth=scram-sha-256"},
                  {L"--encoding=UTF8", L"--locale-provider=icu", L"--icu-locale=en-US.utf8", L"-D",
                   L"C:\\db dir\\Data", L"-U", L"tarnudb", L"--pwfile=C:\\temp\\pw.tmp", L"--auth=scram-sha-256"},
                  {{"max_connections", "500"}, {"listen_addresses", "*"}},
                  L"C:\\db dir\\Data"},
        SplitCase{"AttachedValueAndLongForms",
                  {L"-cwork_mem=4MB", L"--set", L"a=b", L"--set=c=d", L"-Dx"},
                  {L"-Dx"},
                  {{"work_mem", "4MB"}, {"a", "b"}, {"c", "d"}},
                  L"x"},
        SplitCase{"ValueMayHoldEqualsSigns", {L"-c", L"search_path=a=b"}, {}, {{"search_path", "a=b"}}, std::nullopt},
        SplitCase{"LongDataOptionInTwoWords", {L"--pgdata", L"d1", L"d2"}, {L"--pgdata", L"d1", L"d2"}, {}, L"d1"},
        SplitCase{"LongDataOptionAttached", {L"--pgdata=d1"}, {L"--pgdata=d1"}, {}, L"d1"},
        SplitCase{"OperandIsTheDataDirectoryWithoutD", {L"-n", L"d2"}, {L"-n", L"d2"}, {}, L"d2"},
        SplitCase{"DWinsOverTheOperand", {L"d2", L"-D", L"d1"}, {L"d2", L"-D", L"d1"}, {}, L"d1"},
        SplitCase{"AnOptionsValueThatLooksLikeC",
                  {L"-U", L"-c", L"--auth", L"-c", L"--pwfile", L"-c"},
                  {L"-U", L"-c", L"--auth", L"-c", L"--pwfile", L"-c"},
                  {},
                  std::nullopt},
        SplitCase{"CWithoutAValueIsLeftToInitdb", {L"-D", L"d", L"-c"}, {L"-D", L"d", L"-c"}, {}, L"d"},
        SplitCase{"BundledFlagsBeforeC", {L"-nc", L"a=1", L"-kDdata"}, {L"-n", L"-kDdata"}, {{"a", "1"}}, L"data"},
        SplitCase{"BundledFlagsThenD", {L"-kD", L"data"}, {L"-kD", L"data"}, {}, L"data"},
        SplitCase{"EverythingAfterDoubleDashIsAnOperand",
                  {L"-n", L"--", L"-c", L"x=1"},
                  {L"-n", L"--", L"-c", L"x=1"},
                  {},
                  L"-c"},
        SplitCase{"SettingsInUtf8", {L"-c", L"cluster_name=Grüße"}, {}, {{"cluster_name", "Gr\xC3\xBC\xC3\x9F" "e"}},
                  std::nullopt}),
    [](const testing::TestParamInfo<SplitCase>& info) { return info.param.name; });

// The message carries no "initdb: error:" prefix; the program adds it and the hint line, as the
// RefusedSetting test expects.
TEST(SplitArguments, ASettingWithoutEqualsSignIsAnErrorAs16Reports) {
    AdapterArguments split = SplitArguments({L"-D", L"d", L"-c", L"max_connections"});
    ASSERT_TRUE(split.Error);
    EXPECT_EQ(*split.Error, L"-c max_connections requires a value");
}

// A control character would break postgresql.conf's lines (a line feed starts a new one).
TEST(SplitArguments, ASettingWithAControlCharacterIsAnError) {
    // Values with CR, tab, DEL (0x7F) and 0x85 are refused as well as a line feed; "a\x1B" has no
    // equals sign yet gets the name's message, so a bad name is reported before a missing value.
    const std::pair<Args, const wchar_t*> cases[] = {
        {{L"-c", L"listen_addresses=*\nport=1"}, L"-c listen_addresses: the value holds a control character"},
        {{L"-c", L"cluster_name=a\rb"}, L"-c cluster_name: the value holds a control character"},
        {{L"--set=cluster_name=a\tb"}, L"-c cluster_name: the value holds a control character"},
        {{L"-ccluster_name=a\x7F"}, L"-c cluster_name: the value holds a control character"},
        {{L"-c", L"cluster_name=\x85"}, L"-c cluster_name: the value holds a control character"},
        {{L"-c", L"port\n=1"}, L"-c: a setting's name holds a control character"},
        {{L"-c", L"a\x1B"}, L"-c: a setting's name holds a control character"},
    };
    for (const auto& [arguments, message] : cases) {
        AdapterArguments split = SplitArguments(arguments);
        EXPECT_EQ(split.Error, std::optional<std::wstring>(message)) << WideForTest(arguments.back());
        // A refused argument leaves no setting behind.
        EXPECT_TRUE(split.Settings.empty());
    }
}

// -n counts alone, in a bundle such as -kn, and as --no-clean or --noclean; it does not count as
// the value of -D ("-Dn") or -U, after "--", or inside another --no option.
TEST(SplitArguments, NoCleanAsInitdbReadsIt) {
    const std::pair<Args, bool> cases[] = {
        {{L"-n", L"-D", L"d"}, true},         {{L"--no-clean"}, true},      {{L"--noclean"}, true},
        {{L"-kn"}, true},                     {{L"-D", L"d"}, false},       {{L"-Dn"}, false},
        {{L"-U", L"-n"}, false},              {{L"--", L"-n"}, false},      {{L"--no-sync"}, false},
    };
    for (const auto& [arguments, noClean] : cases) {
        EXPECT_EQ(SplitArguments(arguments).NoClean, noClean) << WideForTest(arguments.front());
    }
}

// A value stays bare only when it is a plain integer with optional letters after it ("4MB") or a
// word that starts with a letter and holds only letters and digits; the rest is single-quoted with
// quotes and backslashes doubled, e.g. a'b\c becomes 'a''b\\c'.
TEST(FormatSettingValue, QuotesWhatIsNeitherAWordNorANumberWithUnit) {
    const std::pair<const char*, const char*> cases[] = {
        {"500", "500"},     {"4MB", "4MB"},   {"Ab1", "Ab1"},       {"on", "on"},         {"*", "'*'"},
        {"1.5", "'1.5'"},   {"-1", "'-1'"},   {"4M5", "'4M5'"},     {"abc_d", "'abc_d'"}, {"", "''"},
        {"x y", "'x y'"},   {"_x", "'_x'"},   {"1MB ", "'1MB '"},   {"a'b\\c", "'a''b\\\\c'"},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(FormatSettingValue(value), expected) << value;
}

// Lines of 15's postgresql.conf as its initdb writes it on Windows.
const std::string kConf =
    "# comment\r\n"
    "#listen_addresses = 'localhost'\t\t# what IP address(es) to listen on;\r\n"
    "#port = 5432\t\t\t\t# (change requires restart)\r\n"
    "max_connections = 100\t\t\t# (change requires restart)\r\n"
    "#search_path = '\"$user\", public'\t# schema names\r\n"
    "#log_line_prefix = '%m [%p] '\t\t# special values:\r\n"
    "#cluster_name = ''\r\n"
    "\r\n"
    "# Add settings for extensions here\r\n";

// Only the first match is replaced; a missing line fails the test but the file is returned as it
// was, so the comparison still runs.
std::string Replaced(std::string conf, const std::string& from, const std::string& to) {
    std::size_t at = conf.find(from);
    if (at == std::string::npos) ADD_FAILURE() << "fixture has no line " << from;
    else conf.replace(at, from.size(), to);
    return conf;
}

struct ApplyCase {
    const char* name;
    std::vector<Setting> settings;
    std::string expected;
};

class ApplySettingsTest : public testing::TestWithParam<ApplyCase> {};

// Every row starts from kConf, so each expected text is kConf with the edited lines swapped in.
TEST_P(ApplySettingsTest, WritesTheSettingsAs16Does) {
    EXPECT_EQ(ApplySettings(kConf, GetParam().settings), GetParam().expected);
}

// The rows show that a commented "#port" line is uncommented and matched without case, keeping the
// file's spelling; a name must match whole ("max_conn" is appended); the last of two values wins;
// and a name appended earlier in the same call is found again, so "MyExt.Opt" overwrites
// "myext.opt" instead of adding a second line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApplySettingsTest,
    testing::Values(
        ApplyCase{"TheInstallersSettings",
                  {{"max_connections", "500"}, {"listen_addresses", "*"}},
                  Replaced(Replaced(kConf, "max_connections = 100", "max_connections = 500"),
                           "#listen_addresses = 'localhost'\t\t#", "listen_addresses = '*'\t\t\t#")},
        ApplyCase{"NameMatchedWithoutCaseKeepsTheFilesSpelling",
                  {{"PORT", "5433"}},
                  Replaced(kConf, "#port = 5432\t\t\t\t#", "port = 5433\t\t\t\t#")},
        ApplyCase{"QuotedValueKeepsTheCommentColumn",
                  {{"search_path", "a'b\\c"}},
                  Replaced(kConf, "#search_path = '\"$user\", public'\t#", "search_path = 'a''b\\\\c'\t\t\t#")},
        ApplyCase{"TooLongForTheColumnTakesOneBlank",
                  {{"log_line_prefix", "%m [%p] %q%u@%d very long prefix text here"}},
                  Replaced(kConf, "#log_line_prefix = '%m [%p] '\t\t#",
                           "log_line_prefix = '%m [%p] %q%u@%d very long prefix text here' #")},
        ApplyCase{"LineWithoutComment", {{"cluster_name", "abc"}}, Replaced(kConf, "#cluster_name = ''", "cluster_name = abc")},
        ApplyCase{"UnknownNameIsAppended", {{"myext.opt", "abc_d"}}, kConf + "myext.opt = 'abc_d'\r\n"},
        ApplyCase{"PrefixOfAnotherNameIsNoMatch", {{"max_conn", "1"}}, kConf + "max_conn = 1\r\n"},
        ApplyCase{"TheLastOfTwoWins",
                  {{"max_connections", "200"}, {"max_connections", "300"}},
                  Replaced(kConf, "max_connections = 100", "max_connections = 300")},
        ApplyCase{"AnAppendedNameIsFoundAgain",
                  {{"myext.opt", "1"}, {"MyExt.Opt", "2"}},
                  kConf + "myext.opt = 2\r\n"}),
    [](const testing::TestParamInfo<ApplyCase>& info) { return info.param.name; });

// 16 pads to the old comment's column with tabs while the next tab stop does not pass it, then
// with blanks; a value that reaches the column gets one blank or the tab to the next column.
struct ColumnCase {
    const char* name;
    std::string line;
    Setting setting;
    std::string expected;
};

class CommentColumnTest : public testing::TestWithParam<ColumnCase> {};

// Each old line has no line ending, and neither does the expected result, so a replaced line gains
// none.
TEST_P(CommentColumnTest, KeepsTheCommentAtItsColumn) {
    EXPECT_EQ(ApplySettings(GetParam().line, {GetParam().setting}), GetParam().expected);
}

// "#x = 1" plus 14 blanks puts the comment at column 20; "x = 123456" ends at 10, a tab reaches
// 16, and four blanks reach 20. In "#x=1\t \t# c" the tabs count to their stops, 8 then 16, so "x
// = 1" gets two tabs. "x = 123456" passes the comment at 7 and takes one blank, while "x =
// 12345678901", ending at 15, takes the tab to 16.
INSTANTIATE_TEST_SUITE_P(
    Cases, CommentColumnTest,
    testing::Values(
        // "x = 1234567890123" ends at 17, the comment stands at 20: a tab would reach 24.
        ColumnCase{"ATabThatWouldPassTheColumnGivesBlanks", "#x = 1" + std::string(14, ' ') + "# c",
                   {"x", "1234567890123"}, "x = 1234567890123   # c"},
        ColumnCase{"TabsThenBlanks", "#x = 1" + std::string(14, ' ') + "# c", {"x", "123456"}, "x = 123456\t    # c"},
        ColumnCase{"ATabThatReachesTheColumnExactly", "#x = 1\t\t# c", {"x", "123456789"}, "x = 123456789\t# c"},
        ColumnCase{"TooLongTakesOneBlank", "#x = 1 # c", {"x", "123456"}, "x = 123456 # c"},
        ColumnCase{"TooLongEndingBeforeATabStopTakesTheTab", "#x = 1 # c", {"x", "12345678901"},
                   "x = 12345678901\t# c"},
        ColumnCase{"TabsInTheOldLineCountToTheirStops", "#x=1\t \t# c", {"x", "1"}, "x = 1\t\t# c"}),
    [](const testing::TestParamInfo<ColumnCase>& info) { return info.param.name; });

// An appended line takes the ending the file already uses: LF in the first file, CR LF in the
// second, where "b = 2" is closed with CR LF before "c = 3" follows. An empty file gets LF, and no
// settings return the text byte for byte.
TEST(ApplySettings, KeepsTheFilesLineEndings) {
    EXPECT_EQ(ApplySettings("#port = 5432\n# end\n", {{"port", "1"}, {"x", "y"}}), "port = 1\n# end\nx = y\n");
    EXPECT_EQ(ApplySettings("a = 1\r\nb = 2", {{"c", "3"}}), "a = 1\r\nb = 2\r\nc = 3\r\n");
    EXPECT_EQ(ApplySettings("", {{"c", "3"}}), "c = 3\n");
    EXPECT_EQ(ApplySettings(kConf, {}), kConf);
}

}  // namespace
