// Install detection against a real service, real registry keys and real files in the prefix.
// Every test starts from and leaves a machine without VAVOZIRIZO, the uninstall entry and
// the ProgramData folder of TarnuDB.
#include "SupportTestHelpers.h"
#include "async/errors.h"
#include "common/WaitUntil.h"
#include "support/DetectedInstallInfo.h"

#include <gtest/gtest.h>

using namespace Tarnu;
using namespace Tarnu::TarnuDB;
using namespace SupportTest;

namespace {

using ServiceInfo = std::tuple<std::optional<std::wstring>, std::optional<std::wstring>, std::optional<std::wstring>>;
// A short name for an absent field in the expected tuples.
constexpr std::nullopt_t none = std::nullopt;

// Any readable attributes count, so a folder exists just as a file does.
bool Exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Guards the machine-wide state these tests touch: the service, both registry views of the
// uninstall entry, and ProgramData\TarnuDB.
class DetectionTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(ServiceExists(kServiceName)) << "service VAVOZIRIZO exists before the test";
        ASSERT_FALSE(UninstallKeyExists(KEY_WOW64_64KEY)) << "uninstall entry exists before the test";
        ASSERT_FALSE(UninstallKeyExists(KEY_WOW64_32KEY)) << "32-bit uninstall entry exists before the test";
        ASSERT_FALSE(Exists(ProgramDataTarnu())) << "ProgramData\\TarnuDB exists before the test";
        // This is set only when every check passed. A failed ASSERT returns from SetUp early and
        // leaves it false, so TearDown does not also blame the test for leftovers it found already
        // there.
        clean_ = true;
    }
    void TearDown() override {
        if (!clean_) return;
        EXPECT_FALSE(ServiceExists(kServiceName)) << "the test left VAVOZIRIZO behind";
        EXPECT_FALSE(UninstallKeyExists(KEY_WOW64_64KEY)) << "the test left the uninstall entry behind";
        EXPECT_FALSE(UninstallKeyExists(KEY_WOW64_32KEY));
        EXPECT_FALSE(Exists(ProgramDataTarnu())) << "the test left ProgramData\\TarnuDB behind";
    }

    // Helper programs are taken from the directory BinDirectory gives and copied into temporary
    // trees.
    static std::wstring Fixture(const wchar_t* name) { return BinDirectory() + L"\\" + name; }

private:
    bool clean_ = false;
};

// Removes VAVOZIRIZO at the end of a block that had pg_ctl register it.
struct RegisteredService {
    // A destructor runs even when an ASSERT ends the test early, so the service is deleted on
    // every way out of the block.
    ~RegisteredService() { DeleteServiceByName(kServiceName); }
};

}  // namespace

TEST_F(DetectionTest, NothingInstalledGivesNothingAndCreatesNothing) {
    // The tuple holds the install path, the data path and the account, in that order.
    EXPECT_EQ(DetectedInstallInfo::GetServiceInfo(), ServiceInfo(none, none, none));
    auto info = DetectedInstallInfo::Detect();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->Version, none);
    EXPECT_EQ(info->InstallPath, none);
    EXPECT_EQ(info->DataPath, none);
    EXPECT_EQ(info->ServiceAccount, none);
    EXPECT_EQ(info->DatabaseVersion, none);
    // Detection opens the uninstall entry for reading only: it is still absent.
    EXPECT_FALSE(UninstallKeyExists(KEY_WOW64_64KEY));
}

TEST_F(DetectionTest, ServiceCommandLineCases) {
    struct Case {
        const wchar_t* what;
        std::wstring commandLine;
        const wchar_t* account;
        ServiceInfo expected;
    };
    // Tracing the first case: the words are the program path, runservice, -N, VAVOZIRIZO, -D,
    // D:\my db\Data and -w. The program ends in postgres\bin\pg_ctl.exe, so the install path is
    // what precedes it, and the word after the first -D is the data path. A null account reads
    // back as LocalSystem, and the 5,000-character data path leaves every field none.
    const Case cases[] = {
        {L"as pg_ctl registers it",
         L"\"C:\\Program Files\\TarnuDB\\postgres\\bin\\pg_ctl.exe\" runservice -N \"VAVOZIRIZO\" -D \"D:\\my db\\Data\" -w",
         L"NT AUTHORITY\\Network Service",
         {L"C:\\Program Files\\TarnuDB", L"D:\\my db\\Data", L"NT AUTHORITY\\Network Service"}},
        {L"unquoted, suffix in upper case, empty account", L"C:\\T\\POSTGRES\\BIN\\PG_CTL.EXE runservice -D D:\\db\\Data",
         L"", {L"C:\\T", L"D:\\db\\Data", L""}},
        {L"another program", L"C:\\other\\server.exe -D D:\\db\\Data", L"acct", {none, L"D:\\db\\Data", L"acct"}},
        {L"lower-case -d", L"C:\\T\\postgres\\bin\\pg_ctl.exe runservice -d D:\\db\\Data", L"acct",
         {L"C:\\T", none, L"acct"}},
        {L"-D last", L"C:\\T\\postgres\\bin\\pg_ctl.exe runservice -D", L"acct", {L"C:\\T", none, L"acct"}},
        {L"two -D", L"C:\\T\\postgres\\bin\\pg_ctl.exe -D \"D:\\first\" -D D:\\second", L"acct",
         {L"C:\\T", L"D:\\first", L"acct"}},
        {L"empty word after -D", L"C:\\T\\postgres\\bin\\pg_ctl.exe runservice -D \"\" -w", L"acct",
         {L"C:\\T", none, L"acct"}},
        // Both split into one empty word: no program, as good as an empty command line.
        {L"blank command line", L"   ", L"acct", {none, none, none}},
        {L"quoted empty program", L"\"\"", L"acct", {none, none, none}},
        {L"no -D, no account given", L"C:\\T\\postgres\\bin\\pg_ctl.exe runservice -N VAVOZIRIZO", nullptr,
         {L"C:\\T", none, L"LocalSystem"}},
        {L"configuration too large to read", L"C:\\T\\postgres\\bin\\pg_ctl.exe -D " + std::wstring(5000, L'x'),
         L"acct", {none, none, none}},
    };
    for (const auto& c : cases) {
        // Each round creates the service and deletes it again, so no state passes from one case to
        // the next.
        ScopedService service(kServiceName, c.commandLine, c.account);
        ASSERT_TRUE(service.Created()) << c.what << ": " << service.Error();
        EXPECT_EQ(DetectedInstallInfo::GetServiceInfo(), c.expected) << c.what;
    }
}

TEST_F(DetectionTest, ServiceRegisteredByPgCtlGivesEveryField) {
    ScopedDirectory root;
    std::wstring install = root.MakeDirectory(L"Program Files\\TarnuDB");
    std::wstring pgCtl = root.CopyIn(Fixture(L"standin_pg_ctl.exe"), L"Program Files\\TarnuDB\\postgres\\bin\\pg_ctl.exe");
    root.CopyIn(Fixture(L"standin_tarnudb.exe"), L"Program Files\\TarnuDB\\tarnudb.exe");
    root.WriteFile(L"my db\\Data\\PG_VERSION", "17\n");
    std::wstring data = root.Path() + L"\\my db\\Data";
    // An uninstall entry elsewhere is not read when the service names the install path.
    root.CopyIn(Fixture(L"support_version_german.exe"), L"Other\\tarnudb.exe");
    ScopedUninstallKey entry;
    ASSERT_TRUE(entry.SetString(root.Path() + L"\\Other\\TarnuDBUninstaller.exe"));

    // It is declared before the registration, so the service is removed on any ASSERT that
    // follows. Because it is destroyed before root, the service goes before the files it runs from
    // are deleted.
    RegisteredService cleanup;
    // RunProgram yields the program's exit code, and 0 means the service was registered.
    auto registered = RunProgram(pgCtl, L"register -D \"" + data + L"\" -N VAVOZIRIZO -U \"NT AUTHORITY\\Network Service\"");
    ASSERT_EQ(registered, std::optional<DWORD>(0));
    // A second registration fails: the service already exists.
    EXPECT_EQ(RunProgram(pgCtl, L"register -D \"" + data + L"\" -N VAVOZIRIZO -U \"NT AUTHORITY\\Network Service\""),
              std::optional<DWORD>(1));

    auto info = DetectedInstallInfo::Detect();
    EXPECT_EQ(info->InstallPath, std::optional<std::wstring>(install));
    EXPECT_EQ(info->DataPath, std::optional<std::wstring>(data));
    EXPECT_EQ(info->ServiceAccount, std::optional<std::wstring>(L"NT AUTHORITY\\Network Service"));
    EXPECT_EQ(info->Version, std::optional<VersionValue>(VersionValue{17, 12, 0, 1}));
    EXPECT_EQ(info->DatabaseVersion, std::optional<std::int32_t>(17));
}

TEST_F(DetectionTest, PgCtlStandInRunsAsAServiceUntilStopped) {
    ScopedDirectory root;
    std::wstring pgCtl = root.CopyIn(Fixture(L"standin_pg_ctl.exe"), L"TarnuDB\\postgres\\bin\\pg_ctl.exe");
    std::wstring data = root.MakeDirectory(L"Data");
    RegisteredService cleanup;
    ASSERT_EQ(RunProgram(pgCtl, L"register -D \"" + data + L"\" -N VAVOZIRIZO -U \"NT AUTHORITY\\Network Service\""),
              std::optional<DWORD>(0));

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_ALL_ACCESS);
    ASSERT_NE(service, nullptr);
    // Each state change goes through the service manager and a process start or end: on a
    // loaded machine that takes what it takes, the minute is only against a hang.
    auto waitFor = [&](DWORD state) {
        // WaitUntil re-reads the state until it matches or the minute is up, and returns whether
        // it matched.
        return WaitUntil(
            [&] {
                SERVICE_STATUS status{};
                return QueryServiceStatus(service, &status) && status.dwCurrentState == state;
            },
            60'000);
    };
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(waitFor(SERVICE_RUNNING)) << "not running a minute after the start";
    SERVICE_STATUS status{};
    // The stop control goes straight to the system here, not through the controller.
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_TRUE(waitFor(SERVICE_STOPPED)) << "not stopped a minute after the stop";
    // The handles are closed only after the stop has been seen through.
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

TEST_F(DetectionTest, AnEmptyDataPathWordLooksNowhere) {
    // A PG_VERSION in the current directory is not the database's.
    ScopedDirectory current;
    current.WriteFile(L"PG_VERSION", "17\n");
    // Declared after the temporary directory, so the old current directory is restored before that
    // directory is removed. Windows refuses to delete a folder that a process holds as its current
    // directory.
    struct RestoreCurrentDirectory {
        wchar_t saved[MAX_PATH + 1]{};
        RestoreCurrentDirectory() { GetCurrentDirectoryW(MAX_PATH + 1, saved); }
        ~RestoreCurrentDirectory() { SetCurrentDirectoryW(saved); }
    } restore;
    ASSERT_TRUE(SetCurrentDirectoryW(current.Path().c_str()));
    // An empty quoted word after -D leaves the data path none; it does not mean the current
    // directory.
    ScopedService service(kServiceName, L"C:\\T\\postgres\\bin\\pg_ctl.exe runservice -N VAVOZIRIZO -D \"\" -w", L"acct");
    ASSERT_TRUE(service.Created());

    auto info = DetectedInstallInfo::Detect();
    EXPECT_EQ(info->DataPath, none);
    EXPECT_EQ(info->DatabaseVersion, none);
}

TEST_F(DetectionTest, AnotherProgramTakesTheInstallPathFromTheUninstallEntry) {
    ScopedDirectory root;
    std::wstring install = root.MakeDirectory(L"Inst");
    root.CopyIn(Fixture(L"standin_tarnudb.exe"), L"Inst\\tarnudb.exe");
    std::wstring data = root.MakeDirectory(L"Data");
    ScopedUninstallKey entry;
    ASSERT_TRUE(entry.SetString(install + L"\\TarnuDBUninstaller.exe"));
    // A program that does not end in postgres\bin\pg_ctl.exe names no install path, so the
    // uninstall entry supplies it. The -D word still gives the data path.
    ScopedService service(kServiceName, L"C:\\other\\server.exe -D \"" + data + L"\"", L"acct");
    ASSERT_TRUE(service.Created());

    auto info = DetectedInstallInfo::Detect();
    EXPECT_EQ(info->InstallPath, std::optional<std::wstring>(install));
    // The version is read from the tarnudb.exe that the uninstall entry's directory holds.
    EXPECT_EQ(info->Version, std::optional<VersionValue>(VersionValue{17, 12, 0, 1}));
    EXPECT_EQ(info->DataPath, std::optional<std::wstring>(data));
    EXPECT_EQ(info->ServiceAccount, std::optional<std::wstring>(L"acct"));
    EXPECT_EQ(info->DatabaseVersion, none);  // no PG_VERSION in the service's data path
}

TEST_F(DetectionTest, FallbackDataDirectoryNeedsBothFiles) {
    ScopedDirectory programData(ProgramDataTarnu());
    // This is the path the fallback is expected to take. It counts only when both PG_VERSION and
    // pg_hba.conf are there.
    std::wstring fallback = FallbackDataDirectory();
    programData.WriteFile(L"Data\\PG_VERSION", "16\n");
    {
        // Lower-case -d names no data path: the fallback is tried, but lacks pg_hba.conf.
        ScopedService service(kServiceName, L"C:\\T\\postgres\\bin\\pg_ctl.exe runservice -d D:\\x", L"acct");
        ASSERT_TRUE(service.Created());
        auto info = DetectedInstallInfo::Detect();
        EXPECT_EQ(info->DataPath, none);
        EXPECT_EQ(info->DatabaseVersion, none);
        // The install path still comes from the pg_ctl path, even though nothing exists there.
        EXPECT_EQ(info->InstallPath, std::optional<std::wstring>(L"C:\\T"));
        EXPECT_EQ(info->Version, none);  // no tarnudb.exe there
    }
    programData.WriteFile(L"Data\\pg_hba.conf", "host all all 127.0.0.1/32 scram-sha-256\n");
    {
        // -D as the last word names no data path either, so the now complete fallback is used and
        // its PG_VERSION gives 16.
        ScopedService service(kServiceName, L"C:\\T\\postgres\\bin\\pg_ctl.exe runservice -D", L"acct");
        ASSERT_TRUE(service.Created());
        auto info = DetectedInstallInfo::Detect();
        EXPECT_EQ(info->DataPath, std::optional<std::wstring>(fallback));
        EXPECT_EQ(info->DatabaseVersion, std::optional<std::int32_t>(16));
    }
    // Without a service at all the fallback still counts; the account stays none.
    auto info = DetectedInstallInfo::Detect();
    EXPECT_EQ(info->DataPath, std::optional<std::wstring>(fallback));
    EXPECT_EQ(info->ServiceAccount, none);
    // A data path from the service is taken as it is: the fallback is not looked at.
    ScopedDirectory root;
    std::wstring data = root.MakeDirectory(L"Data");
    // This data path has no PG_VERSION, and the fallback's 16 is not used in its place.
    ScopedService service(kServiceName, L"C:\\T\\postgres\\bin\\pg_ctl.exe -D \"" + data + L"\"", L"acct");
    ASSERT_TRUE(service.Created());
    info = DetectedInstallInfo::Detect();
    EXPECT_EQ(info->DataPath, std::optional<std::wstring>(data));
    EXPECT_EQ(info->DatabaseVersion, none);
}

TEST_F(DetectionTest, UninstallStringCases) {
    ScopedDirectory root;
    std::wstring install = root.MakeDirectory(L"Inst");
    root.CopyIn(Fixture(L"standin_tarnudb.exe"), L"Inst\\tarnudb.exe");
    // Read by the REG_EXPAND_SZ case, whose text is expanded before use.
    ASSERT_TRUE(SetEnvironmentVariableW(L"TARNU_SUPPORT_ROOT", root.Path().c_str()));
    const VersionValue installed{17, 12, 0, 1};
    struct Case {
        const wchar_t* what;
        DWORD type;
        std::wstring text;
        std::optional<std::wstring> installPath;
        std::optional<VersionValue> version;
    };
    // The install path is the uninstaller path up to its last separator, with forward slashes
    // becoming backslashes. A bare root gives none, and a name with no separator gives an empty
    // path, where no tarnudb.exe is found.
    const Case cases[] = {
        {L"REG_SZ", REG_SZ, install + L"\\TarnuDBUninstaller.exe", install, installed},
        {L"REG_SZ with forward slashes", REG_SZ, root.Path() + L"/Inst/TarnuDBUninstaller.exe", install, installed},
        {L"REG_EXPAND_SZ", REG_EXPAND_SZ, L"%TARNU_SUPPORT_ROOT%\\Inst\\TarnuDBUninstaller.exe", install, installed},
        {L"REG_DWORD", REG_DWORD, L"", none, none},
        {L"no value", REG_NONE, L"", none, none},
        {L"blank text", REG_SZ, L"   ", none, none},
        {L"bare root", REG_SZ, L"C:\\", none, none},
        {L"no separator", REG_SZ, L"TarnuDBUninstaller.exe", L"", none},
    };
    for (const auto& c : cases) {
        // A fresh entry for each case; REG_NONE leaves the entry without the value.
        ScopedUninstallKey entry;
        if (c.type == REG_DWORD) {
            ASSERT_TRUE(entry.SetDword(42));
        } else if (c.type != REG_NONE) {
            ASSERT_TRUE(entry.SetString(c.text, c.type));
        }
        auto info = DetectedInstallInfo::Detect();
        EXPECT_EQ(info->InstallPath, c.installPath) << c.what;
        EXPECT_EQ(info->Version, c.version) << c.what;
        // No service exists here, so the account is none in every case.
        EXPECT_EQ(info->ServiceAccount, none) << c.what;
    }
    {
        // Only the native 64-bit view counts.
        ScopedUninstallKey entry(KEY_WOW64_32KEY);
        ASSERT_TRUE(entry.SetString(install + L"\\TarnuDBUninstaller.exe"));
        ASSERT_FALSE(UninstallKeyExists(KEY_WOW64_64KEY));
        EXPECT_EQ(DetectedInstallInfo::Detect()->InstallPath, none);
    }
    SetEnvironmentVariableW(L"TARNU_SUPPORT_ROOT", nullptr);
}

TEST_F(DetectionTest, VersionResourceTexts) {
    struct Case {
        const wchar_t* program;  // copied in as tarnudb.exe; null: no file
        std::optional<VersionValue> version;
    };
    // A two-part version fills its missing parts with -1. A program with no version resource, or
    // no file at all, gives none.
    const Case cases[] = {
        {L"standin_tarnudb.exe", VersionValue{17, 12, 0, 1}},
        {L"support_version_two_parts.exe", VersionValue{17, 12, -1, -1}},
        {L"support_version_beta.exe", none},
        {L"support_version_german.exe", VersionValue{16, 3, 0, 2}},
        {L"support_version_fallback.exe", VersionValue{15, 1, 2, 3}},
        {L"support_version_empty_first.exe", VersionValue{14, 0, 0, 7}},
        {L"standin_uninstaller.exe", none},  // no version resource
        {nullptr, none},
    };
    for (const auto& c : cases) {
        ScopedDirectory root;
        // The program is copied in under the name tarnudb.exe, whatever its file name in the bin
        // directory.
        if (c.program) root.CopyIn(Fixture(c.program), L"tarnudb.exe");
        ScopedUninstallKey entry;
        // The uninstaller itself never exists: only its directory is used.
        ASSERT_TRUE(entry.SetString(root.Path() + L"\\TarnuDBUninstaller.exe"));
        auto info = DetectedInstallInfo::Detect();
        EXPECT_EQ(info->InstallPath, std::optional<std::wstring>(root.Path()));
        EXPECT_EQ(info->Version, c.version) << (c.program ? c.program : L"(no file)");
    }
    // A folder named tarnudb.exe is not the program.
    ScopedDirectory root;
    // The directory exists, so a check for existence alone would pass; the expected none shows
    // that this is not enough.
    root.MakeDirectory(L"tarnudb.exe");
    ScopedUninstallKey entry;
    ASSERT_TRUE(entry.SetString(root.Path() + L"\\TarnuDBUninstaller.exe"));
    EXPECT_EQ(DetectedInstallInfo::Detect()->Version, none);
}

TEST_F(DetectionTest, PgVersionTexts) {
    ScopedDirectory root;
    std::wstring data = root.MakeDirectory(L"Data");
    ScopedService service(kServiceName, L"C:\\T\\postgres\\bin\\pg_ctl.exe -D \"" + data + L"\"", L"acct");
    ASSERT_TRUE(service.Created());
    using namespace std::string_view_literals;
    // A plus sign, surrounding blanks and either kind of line ending are accepted. A fraction,
    // letters, empty text and 2147483648, one past the largest 32-bit int, give none.
    const std::pair<std::string_view, std::optional<std::int32_t>> cases[] = {
        {"17\n"sv, 17}, {"17\r\n"sv, 17}, {" 16 "sv, 16}, {"+17"sv, 17}, {"\xEF\xBB\xBF" "17\n"sv, 17},
        {"\xFF\xFE" "1\0" "5\0" "\n\0"sv, 15}, {"abc"sv, none}, {""sv, none}, {"17.0"sv, none},
        {"2147483648"sv, none},
    };
    for (const auto& [bytes, expected] : cases) {
        // The file is rewritten in place each round; the data path comes from the service, so it
        // stays the same.
        root.WriteFile(L"Data\\PG_VERSION", bytes);
        auto info = DetectedInstallInfo::Detect();
        EXPECT_EQ(info->DataPath, std::optional<std::wstring>(data));
        EXPECT_EQ(info->DatabaseVersion, expected) << "[" << std::string(bytes) << "]";
    }
    DeleteFileW((data + L"\\PG_VERSION").c_str());
    // A missing PG_VERSION gives none, not an error.
    EXPECT_EQ(DetectedInstallInfo::Detect()->DatabaseVersion, none);
    // A folder named PG_VERSION is no file.
    root.MakeDirectory(L"Data\\PG_VERSION");
    EXPECT_EQ(DetectedInstallInfo::Detect()->DatabaseVersion, none);
}

TEST_F(DetectionTest, UnreadablePgVersionFailsDetection) {
    ScopedDirectory root;
    std::wstring file = root.WriteFile(L"Data\\PG_VERSION", "17\n");
    ScopedService service(kServiceName, L"C:\\T\\postgres\\bin\\pg_ctl.exe -D \"" + root.Path() + L"\\Data\"", L"acct");
    ASSERT_TRUE(service.Created());
    // Share mode 0 refuses every other open of the file while this handle lives.
    HANDLE locked = CreateFileW(file.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(locked, INVALID_HANDLE_VALUE);
    // A PG_VERSION that exists but cannot be read makes Detect throw, unlike a missing one, which
    // gives none.
    try {
        (void)DetectedInstallInfo::Detect();
        ADD_FAILURE() << "detection read a locked file";
    } catch (const Win32Error& e) {
        EXPECT_EQ(e.Code(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    // Closed after the check, so the ScopedDirectory can delete the file when the test ends.
    CloseHandle(locked);
}
