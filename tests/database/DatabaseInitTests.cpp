// InstallMan::InitializeDatabaseAsync end to end: the child-process runner and the directory
// access rules are the real ones, initdb.exe is the stand-in.
#include "TestFiles.h"
#include "common/StandInText.h"

#include "TarnuDBInstaller/InstallMan.h"
#include "async/errors.h"
#include "async/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

using Tarnu::TarnuDB::Installer::InstallMan;
using Tarnu::UniqueFile;
using Tarnu::WideToUtf8;
using namespace Tarnu::Async;
using namespace DatabaseTests;

namespace {

// The characters a generated password may use: upper and lower case letters and digits, 62 in all;
// each character of the returned password is checked against this set.
const std::wstring kAlphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One pg_hba.conf line: the fields placed at columns 0, 8, 24, 40 and 64.
std::string Columns(std::initializer_list<const char*> fields) {
    // Each field is padded with blanks up to its start column before it is appended, e.g. "# TYPE"
    // is 6 characters, so resize(8) adds two blanks and "DATABASE" begins at column 8. A field
    // must end before the next start, or resize would cut the line short, and at most five fields
    // fit.
    const size_t starts[] = {0, 8, 24, 40, 64};
    std::string line;
    size_t i = 0;
    for (const char* field : fields) {
        line.resize(starts[i++], ' ');
        line += field;
    }
    return line;
}

// The installer's pg_hba.conf, 148 bytes.
std::string InstallersPgHba() {
    // 148 bytes: the header is 64 + 6 ("METHOD") = 70 characters plus the newline, the rule 64 +
    // 13 ("scram-sha-256") = 77, and there is no newline at the end.
    return Columns({"# TYPE", "DATABASE", "USER", "ADDRESS", "METHOD"}) + "\n" +
           Columns({"host", "all", "tarnudb", "0.0.0.0/0", "scram-sha-256"});
}

using StandInText::Fnv1a64Hex;

// GetComputerNameW takes the buffer's capacity in size and on success sets it to the name's length
// without the terminator, so the string holds exactly the name.
std::wstring ComputerName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    EXPECT_TRUE(GetComputerNameW(name, &size));
    return std::wstring(name, size);
}

// Plays a virus scanner: opens each file as soon as initdb has made it and holds it, sharing
// reading and writing but not deletion. The stand-in initdb waits at its gate until every file
// is held (or the scanner gives up), so the hold is in place before the installer goes on.
class Scanner {
public:
    // One file to wait for and hold: the first name in the folder that matches the pattern.
    struct Target {
        std::wstring Folder;
        std::wstring Pattern;  // FindFirstFileW's pattern within the folder
    };

    explicit Scanner(std::vector<Target> targets) : targets_(std::move(targets)) {
        wchar_t name[64];
        swprintf(name, 64, L"tarnu_dbtest_gate_%lu", GetCurrentProcessId());
        gate_.reset(CreateEventW(nullptr, TRUE, FALSE, name));
        EXPECT_TRUE(static_cast<bool>(gate_));
        gateEnv_.emplace(L"TARNU_STANDIN_INITDB_GATE", name);
        thread_ = std::thread([this] { Hold(); });
    }
    // stop_ makes Hold give up early; the join must come before the members the thread uses are
    // destroyed.
    ~Scanner() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    // Call once the run has ended.
    bool HeldAll() {
        // held_ is filled by the thread without a lock, so the thread must have ended before it is
        // read here. One held file per target means all were caught.
        if (thread_.joinable()) thread_.join();
        return held_.size() == targets_.size();
    }
    // The held file's path, in the order of the targets.
    const std::wstring& Path(size_t i) const { return paths_.at(i); }
    // Closing the handles lets the held files be deleted or replaced again.
    void Release() { held_.clear(); }

private:
    void Hold() {
        // One 30-second bound for all targets together, not for each. Targets are taken in order,
        // so the second is not looked for until the first is held.
        const ULONGLONG giveUp = GetTickCount64() + 30'000;
        for (const Target& target : targets_) {
            // Polling every 2 ms, so that a file is caught between initdb making it and the
            // installer deleting it; the gate keeps the installer from going on meanwhile.
            while (!stop_ && GetTickCount64() < giveUp) {
                WIN32_FIND_DATAW data;
                HANDLE find = FindFirstFileW((target.Folder + L"\\" + target.Pattern).c_str(), &data);
                if (find != INVALID_HANDLE_VALUE) {
                    FindClose(find);
                    std::wstring path = target.Folder + L"\\" + data.cFileName;
                    // Sharing reading and writing but not deletion: a later delete or replace by
                    // the installer fails with ERROR_SHARING_VIOLATION, while the test can still
                    // read the file.
                    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
                    // When the open fails, the loop keeps polling until the bound or stop_.
                    if (file) {
                        held_.push_back(std::move(file));
                        paths_.push_back(path);
                        break;
                    }
                }
                Sleep(2);
            }
        }
        SetEvent(gate_.get());
    }

    std::vector<Target> targets_;
    Tarnu::UniqueHandle gate_;
    std::optional<ScopedEnv> gateEnv_;
    std::atomic<bool> stop_{false};
    std::vector<UniqueFile> held_;
    std::vector<std::wstring> paths_;
    std::thread thread_;
};

// The log's lines that contain the text.
std::vector<std::string> LinesWith(const std::string& log, const std::string& text) {
    std::vector<std::string> lines;
    // Lines are split on CRLF, as the log writes them; a last line without CRLF is not looked at.
    for (size_t start = 0, end; (end = log.find("\r\n", start)) != std::string::npos; start = end + 2) {
        std::string line = log.substr(start, end - start);
        if (line.find(text) != std::string::npos) lines.push_back(line);
    }
    return lines;
}

class DatabaseInit : public testing::Test {
protected:
    void SetUp() override {
        install_ = dir_ / L"install";
        chosen_ = dir_ / L"chosen";
        for (const std::wstring& d : {install_, install_ + L"\\postgres", install_ + L"\\postgres\\bin", chosen_})
            ASSERT_TRUE(CreateDirectoryW(d.c_str(), nullptr));
        ASSERT_TRUE(CopyFileW((ProgramFolder() + L"\\standin_initdb.exe").c_str(), Initdb().c_str(), FALSE));
        man_.InstallPath = install_;
        man_.DataPath = chosen_ + L"\\Data";
        man_.LogFilePath = dir_ / L"install.log";
        ASSERT_TRUE(man_.OpenLog());
    }

    std::wstring Initdb() const { return install_ + L"\\postgres\\bin\\initdb.exe"; }
    std::wstring Data() const { return chosen_ + L"\\Data"; }

    // Blocks until the asynchronous initialization ends; an empty result means failure without an
    // exception.
    std::optional<std::wstring> Run() { return BlockingWait(man_.InitializeDatabaseAsync(CancellationToken{})); }

    // Closing the log first puts all of it on disk before it is read; a test that runs again must
    // reopen it, as the loop in the failing-initdb test does.
    std::string Log() {
        man_.CloseLog();
        return ReadAll(man_.LogFilePath);
    }

    // The temporary password file named on the logged command line, before its last argument.
    static std::wstring PasswordFileFrom(const std::string& log) {
        // "--pwfile=" is 9 characters, so the path starts 9 past it and ends where "
        // --auth=scram-sha-256" and the line end begin, so a path with blanks is taken whole.
        // Either marker missing gives an empty string, which the tests assert against.
        size_t at = log.find("--pwfile=");
        if (at == std::string::npos) return {};
        at += 9;
        size_t end = log.find(" --auth=scram-sha-256\r\n", at);
        if (end == std::string::npos) return {};
        return Tarnu::Utf8ToWide(log.substr(at, end - at));
    }

    // The temporary password file then goes to a folder of the test's own.
    void UseOwnTempFolder() {
        // GetTempPathW consults TMP, then TEMP, so setting both sends the password file to a
        // folder only this test uses, where the Scanner can find it by pattern.
        temp_ = dir_ / L"tmp";
        ASSERT_TRUE(CreateDirectoryW(temp_.c_str(), nullptr));
        tmpEnv_.emplace(L"TMP", temp_);
        tempEnv_.emplace(L"TEMP", temp_);
    }

    // Runs the operation, which must fail with a Win32 error; gives the error's code and message.
    std::pair<DWORD, std::wstring> RunFailingWithWin32Error() {
        // A Win32Error gives its code and message; no exception gives {0, {}} after the recorded
        // failure, and any other exception passes on to the test.
        try {
            Run();
            ADD_FAILURE() << "the operation did not fail";
        } catch (const Tarnu::Win32Error& e) {
            return {e.Code(), e.Message()};
        }
        return {0, {}};
    }

    // The log holds the failed deletion of the temporary password file once, as an error line.
    static void ExpectOneFailedDeletionLine(const std::string& log, const std::wstring& passwordFile) {
        // rfind at position 0 is a starts-with test: the line must begin with "ERROR: ".
        std::vector<std::string> lines = LinesWith(log, "Cannot delete the temporary password file " + WideToUtf8(passwordFile));
        ASSERT_EQ(lines.size(), 1u) << log;
        EXPECT_EQ(lines[0].rfind("ERROR: ", 0), 0u) << lines[0];
    }

    // pgpass.conf holds the password that initdb was given (it records the password's hash).
    void ExpectPgPassHoldsInitdbsPassword(const std::string& password8) {
        ASSERT_EQ(password8.size(), 32u);
        EXPECT_EQ(ReadAll(chosen_ + L"\\pgpass.conf"), "127.0.0.1:5432:postgres:tarnudb:" + password8);
        EXPECT_EQ(ReadAll(Data() + L"\\standin_superuser"), "tarnudb\n" + Fnv1a64Hex(password8) + "\n");
    }

    ScratchDir dir_;
    std::wstring install_;
    std::wstring chosen_;
    std::wstring temp_;
    std::optional<ScopedEnv> tmpEnv_;
    std::optional<ScopedEnv> tempEnv_;
    InstallMan man_;
};


}  // namespace

// The result is the connection text, ending in the 32-character password.
TEST_F(DatabaseInit, CreatesTheClusterWithTheInstallersFilesAndReturnsTheConnectionText) {
    std::optional<std::wstring> result = Run();
    ASSERT_TRUE(result.has_value()) << Log();

    const std::wstring prefix = L"Host=" + ComputerName() + L"; Port=5432; Database=postgres; User=tarnudb; Password=";
    ASSERT_EQ(result->substr(0, prefix.size()), prefix);
    std::wstring password = result->substr(prefix.size());
    ASSERT_EQ(password.size(), 32u);
    for (wchar_t c : password) EXPECT_NE(kAlphabet.find(c), std::wstring::npos);
    std::string password8 = WideToUtf8(password);

    std::string hba = ReadAll(Data() + L"\\pg_hba.conf");
    EXPECT_EQ(hba, InstallersPgHba());
    EXPECT_EQ(hba.size(), 148u);

    std::string pgpass = ReadAll(chosen_ + L"\\pgpass.conf");
    EXPECT_EQ(pgpass, "127.0.0.1:5432:postgres:tarnudb:" + password8);
    EXPECT_EQ(pgpass.size(), 64u);

    // initdb read the same password from the file it was given.
    EXPECT_EQ(ReadAll(Data() + L"\\standin_superuser"), "tarnudb\n" + Fnv1a64Hex(password8) + "\n");
    EXPECT_EQ(ReadAll(Data() + L"\\PG_VERSION"), "17\n");

    std::string log = Log();
    std::string data8 = WideToUtf8(Data());
    // The random part of the password file's name is unknown, so the command is checked as a
    // prefix up to the temporary folder plus an ending ".tmp --auth=scram-sha-256".
    std::string expectedCommand = "Executing process: " + WideToUtf8(Initdb()) +
                                  " --encoding=UTF8 --locale-provider=icu --icu-locale=en-US.utf8 -c max_connections=500"
                                  " -c listen_addresses=* -D " + data8 + " -U tarnudb --pwfile=" +
                                  WideToUtf8(TempFolder());
    std::vector<std::string> commands = LinesWith(log, "Executing process: ");
    ASSERT_EQ(commands.size(), 1u) << log;
    EXPECT_EQ(commands[0].rfind(expectedCommand, 0), 0u) << log;
    EXPECT_TRUE(commands[0].ends_with(".tmp --auth=scram-sha-256")) << log;
    EXPECT_EQ(log.find(password8), std::string::npos) << "the password reached the log";

    std::wstring passwordFile = PasswordFileFrom(log);
    ASSERT_FALSE(passwordFile.empty());
    EXPECT_FALSE(Exists(passwordFile));

    // npos is the largest size_t, so a missing earlier line fails its EXPECT_LT; a missing removal
    // line would still pass done < remove, hence its own check below.
    size_t add = log.find("Setting temporary ACL on " + data8 + "...\r\n");
    size_t exec = log.find("Executing process: ");
    size_t done = log.find("initdb.exe succeeded with exit code 0.\r\n");
    size_t remove = log.find("Removing temporary ACL from " + data8 + "...\r\n");
    EXPECT_LT(add, exec) << log;
    EXPECT_LT(exec, done) << log;
    EXPECT_LT(done, remove) << log;
    EXPECT_NE(remove, std::string::npos) << log;
}

// Two ways for initdb to exit with 1: told to by the variable, or given a non-empty data
// directory. In the second, the old pg_hba.conf must stay as it was.
TEST_F(DatabaseInit, AFailingInitdbGivesNoneAndWritesNothingOfTheInstallers) {
    struct Case {
        const char* name;
        bool failOnPurpose;
        bool nonEmptyDataDirectory;
    };
    for (Case c : {Case{"told to fail", true, false}, Case{"data directory not empty", false, true}}) {
        SCOPED_TRACE(c.name);
        // Set to "0" in the second case, so a value left in the environment cannot decide it.
        ScopedEnv fail(L"TARNU_STANDIN_INITDB_FAIL", c.failOnPurpose ? L"1" : L"0");
        if (c.nonEmptyDataDirectory) {
            ASSERT_TRUE(CreateDirectoryW(Data().c_str(), nullptr));
            WriteAll(Data() + L"\\pg_hba.conf", "old");
        }

        EXPECT_FALSE(Run().has_value());

        std::string log = Log();
        EXPECT_NE(log.find("ERROR: initdb.exe failed with exit code 1.\r\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Removing temporary ACL from " + WideToUtf8(Data()) + "...\r\n"), std::string::npos) << log;
        std::wstring passwordFile = PasswordFileFrom(log);
        ASSERT_FALSE(passwordFile.empty()) << log;
        EXPECT_FALSE(Exists(passwordFile));
        EXPECT_FALSE(Exists(chosen_ + L"\\pgpass.conf"));
        if (c.nonEmptyDataDirectory) EXPECT_EQ(ReadAll(Data() + L"\\pg_hba.conf"), "old");
        else EXPECT_FALSE(Exists(Data() + L"\\pg_hba.conf"));

        // Each case starts from no Data folder and an open log, as Log() closed it.
        RemoveTree(Data());
        ASSERT_TRUE(man_.OpenLog());
    }
}

// Without initdb the operation throws, yet the password file had already been made and is deleted,
// and the ACL is still removed.
TEST_F(DatabaseInit, AMissingInitdbFailsAfterTheCleanUp) {
    ASSERT_TRUE(DeleteFileW(Initdb().c_str()));
    EXPECT_THROW(Run(), Tarnu::Error);
    std::string log = Log();
    std::wstring passwordFile = PasswordFileFrom(log);
    ASSERT_FALSE(passwordFile.empty()) << log;
    EXPECT_FALSE(Exists(passwordFile));
    EXPECT_NE(log.find("Removing temporary ACL from " + WideToUtf8(Data()) + "...\r\n"), std::string::npos) << log;
    EXPECT_FALSE(Exists(chosen_ + L"\\pgpass.conf"));
}

// The old file is 300 bytes; a size of 64 shows it was replaced, not written over in place.
TEST_F(DatabaseInit, PgPassGoesBesideTheDataDirectoryReplacingAnOldOne) {
    // Forward slashes in the data directory still name the chosen directory as its parent.
    WriteAll(chosen_ + L"\\pgpass.conf", std::string(300, '#'));
    man_.DataPath = chosen_ + L"/Data";
    std::optional<std::wstring> result = Run();
    ASSERT_TRUE(result.has_value()) << Log();
    std::string pgpass = ReadAll(chosen_ + L"\\pgpass.conf");
    EXPECT_EQ(pgpass.size(), 64u);
    // The password is the last 32 characters of the result and the text after pgpass's
    // 32-character prefix.
    EXPECT_EQ(pgpass.substr(32), WideToUtf8(result->substr(result->size() - 32)));
}

// E.g. a temporary folder on C: gives root "C:\" and data "C:\tarnu_dbtest_root_<pid>", whose
// parent is the root, so pgpass.conf goes in "C:\". The test skips when that file exists, so it
// never deletes one it did not make.
TEST_F(DatabaseInit, ADataDirectoryBelowADriveRootPutsPgPassInTheRoot) {
    // The drive of the temporary folder (the test machine's own), never touching a file it had.
    const std::wstring root = TempFolder().substr(0, 3);
    const std::wstring pgpass = root + L"pgpass.conf";
    if (Exists(pgpass)) GTEST_SKIP() << "the drive root already holds a pgpass.conf";
    wchar_t name[64];
    swprintf(name, 64, L"tarnu_dbtest_root_%lu", GetCurrentProcessId());
    const std::wstring data = root + name;
    RemoveTree(data);
    man_.DataPath = data;

    std::optional<std::wstring> result = Run();
    // Everything is read and removed before any assertion, so a failing one leaves nothing in the
    // drive root.
    std::string content;
    bool written = ReadBytes(pgpass, content);
    DeleteFileW(pgpass.c_str());
    bool cluster = Exists(data + L"\\PG_VERSION");
    RemoveTree(data);

    ASSERT_TRUE(result.has_value()) << Log();
    ASSERT_TRUE(written);
    EXPECT_EQ(content, "127.0.0.1:5432:postgres:tarnudb:" + WideToUtf8(result->substr(result->size() - 32)));
    EXPECT_TRUE(cluster);
    EXPECT_FALSE(Exists(chosen_ + L"\\pgpass.conf"));
}

TEST_F(DatabaseInit, ADataDirectoryWithBlanksReachesInitdbAsOneArgument) {
    const std::wstring chosen = chosen_ + L"\\My Data";
    ASSERT_TRUE(CreateDirectoryW(chosen.c_str(), nullptr));
    man_.DataPath = chosen + L"\\Data";
    std::optional<std::wstring> result = Run();
    ASSERT_TRUE(result.has_value()) << Log();
    EXPECT_TRUE(Exists(chosen + L"\\Data\\PG_VERSION"));
    EXPECT_EQ(ReadAll(chosen + L"\\Data\\pg_hba.conf").size(), 148u);
    EXPECT_EQ(ReadAll(chosen + L"\\pgpass.conf").size(), 64u);
}

// The held password file cannot be deleted, so the operation throws a sharing violation naming it,
// after pg_hba.conf and pgpass.conf are written.
TEST_F(DatabaseInit, ACleanUpThatFailsAfterInitdbStillLeavesPgHbaAndPgPassAndThenFails) {
    UseOwnTempFolder();
    Scanner scanner({{temp_, L"tarnudb_pw_*.tmp"}});
    auto [code, message] = RunFailingWithWin32Error();
    ASSERT_TRUE(scanner.HeldAll());
    const std::wstring passwordFile = scanner.Path(0);
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_NE(message.find(passwordFile), std::wstring::npos) << WideToUtf8(message);

    EXPECT_EQ(ReadAll(Data() + L"\\pg_hba.conf"), InstallersPgHba());
    // The held file can still be read, and its content is the password initdb was given.
    ExpectPgPassHoldsInitdbsPassword(ReadAll(passwordFile));
    // The other half of the clean-up still ran.
    std::string log = Log();
    EXPECT_NE(log.find("Removing temporary ACL from " + WideToUtf8(Data()) + "...\r\n"), std::string::npos) << log;
}

TEST_F(DatabaseInit, AnExitLineThatCannotBeLoggedStillLeavesPgHbaAndPgPassAndThenFails) {
    // The log's drive fills up just as initdb's success is to be written.
    man_.Seams.BeforeLogLine = [](const std::wstring& line) {
        if (line == L"initdb.exe succeeded with exit code 0.") throw Tarnu::Win32Error(ERROR_DISK_FULL);
    };
    auto [code, message] = RunFailingWithWin32Error();
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_DISK_FULL)) << WideToUtf8(message);

    EXPECT_EQ(ReadAll(Data() + L"\\pg_hba.conf"), InstallersPgHba());
    std::string pgpass = ReadAll(chosen_ + L"\\pgpass.conf");
    ASSERT_EQ(pgpass.size(), 64u) << pgpass;
    ExpectPgPassHoldsInitdbsPassword(pgpass.substr(32));
    std::string log = Log();
    std::wstring passwordFile = PasswordFileFrom(log);
    ASSERT_FALSE(passwordFile.empty()) << log;
    EXPECT_FALSE(Exists(passwordFile));
    EXPECT_NE(log.find("Removing temporary ACL from " + WideToUtf8(Data()) + "...\r\n"), std::string::npos) << log;
}

// After initdb failed, the failed deletion does not throw: the result is empty and the failure is
// one ERROR line in the log.
TEST_F(DatabaseInit, ACleanUpThatFailsAfterInitdbFailedGoesToTheLog) {
    UseOwnTempFolder();
    ScopedEnv fail(L"TARNU_STANDIN_INITDB_FAIL", L"1");
    Scanner scanner({{temp_, L"tarnudb_pw_*.tmp"}});
    std::optional<std::wstring> result;
    EXPECT_NO_THROW(result = Run());
    ASSERT_TRUE(scanner.HeldAll());
    EXPECT_FALSE(result.has_value());

    std::string log = Log();
    EXPECT_NE(log.find("ERROR: initdb.exe failed with exit code 1.\r\n"), std::string::npos) << log;
    ExpectOneFailedDeletionLine(log, scanner.Path(0));
    EXPECT_NE(log.find("Removing temporary ACL from " + WideToUtf8(Data()) + "...\r\n"), std::string::npos) << log;
    EXPECT_FALSE(Exists(chosen_ + L"\\pgpass.conf"));
}

// The Scanner holds the password file, then pg_hba.conf once initdb has made it, so replacing
// pg_hba.conf fails and then deleting the password file fails too.
TEST_F(DatabaseInit, AFailureAfterInitdbKeepsThePasswordAndLogsTheCleanUpFailureToo) {
    // pg_hba.conf cannot be replaced, and then the temporary file cannot be deleted.
    UseOwnTempFolder();
    Scanner scanner({{temp_, L"tarnudb_pw_*.tmp"}, {Data(), L"pg_hba.conf"}});
    auto [code, message] = RunFailingWithWin32Error();
    ASSERT_TRUE(scanner.HeldAll());
    const std::wstring passwordFile = scanner.Path(0);
    // The operation fails with the first failure, pg_hba.conf's.
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // The message does not name the password file: the pg_hba.conf failure came first and is the
    // one thrown.
    EXPECT_EQ(message.find(passwordFile), std::wstring::npos) << WideToUtf8(message);

    std::string log = Log();
    ExpectOneFailedDeletionLine(log, passwordFile);
    ExpectPgPassHoldsInitdbsPassword(ReadAll(passwordFile));
}

TEST_F(DatabaseInit, PgPassThatCannotBeProtectedIsWrittenAllTheSameWithOneLineSayingSo) {
    std::vector<std::wstring> asked;
    // The opener is called once for pgpass.conf and fails; asked records each path it was given.
    man_.PgPassFileOpener = [&asked](const std::wstring& path) -> UniqueFile {
        asked.push_back(path);
        throw Tarnu::Win32Error(ERROR_PRIVILEGE_NOT_HELD);
    };
    std::optional<std::wstring> result = Run();
    ASSERT_TRUE(result.has_value()) << Log();

    const std::wstring pgpass = chosen_ + L"\\pgpass.conf";
    EXPECT_EQ(asked, std::vector<std::wstring>{pgpass});
    ExpectPgPassHoldsInitdbsPassword(WideToUtf8(result->substr(result->size() - 32)));
    EXPECT_EQ(ReadAll(Data() + L"\\pg_hba.conf").size(), 148u);

    // One line, after the clean-up, naming the file, the reason and who can read it.
    std::string log = Log();
    std::vector<std::string> lines = LinesWith(log, "readable by the users of its folder");
    ASSERT_EQ(lines.size(), 1u) << log;
    // 0x00000522 is ERROR_PRIVILEGE_NOT_HELD, 1314, in hex.
    EXPECT_EQ(lines[0], "Could not restrict " + WideToUtf8(pgpass) + " to its owner (Win32Error: " +
                            WideToUtf8(Tarnu::Win32Error::SystemMessage(ERROR_PRIVILEGE_NOT_HELD)) +
                            " (0x00000522)); it is readable by the users of its folder.");
    std::string removing = "Removing temporary ACL from " + WideToUtf8(Data()) + "...\r\n";
    size_t at = log.find(removing);
    ASSERT_NE(at, std::string::npos) << log;
    // The warning is the last line of the log, right after the ACL removal line.
    EXPECT_EQ(log.substr(at + removing.size()), lines[0] + "\r\n");
}
