// Headless runs of the whole install sequence from the embedded stand-in package, under Wine:
// the log, the status texts, the outcome, and what the machine holds afterwards.
#include "TarnuDBInstaller/InstallMan.h"

#include "async/handles.h"
#include "async/threadpool.h"
#include "common/StopService.h"
#include "support/DetectedInstallInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace Tarnu;
using namespace Tarnu::TarnuDB;
using namespace Tarnu::TarnuDB::Installer;
namespace fs = std::filesystem;

namespace {

// Every file a run writes lies below this root, so Clean's remove_all of it undoes all file steps;
// the space belongs to the paths the expected log lines spell out.
const wchar_t* const kRoot = L"C:\\tarnu seq";
const wchar_t* const kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnuDB";
// The machine-wide environment key; its Path value is snapshotted in SetUp and written back in
// TearDown.
const wchar_t* const kEnvironmentKey = L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";

std::wstring InstallPath() { return std::wstring(kRoot) + L"\\TarnuDB"; }
std::wstring DataParent() { return std::wstring(kRoot) + L"\\db"; }
std::wstring DataPath() { return DataParent() + L"\\Data"; }

// A registry value as read: present is false when it is absent or unreadable, and bytes keep the
// raw data so WriteValue can restore it unchanged.
struct RegValue {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> bytes;
};

// Two calls: the first only asks for the size, the second fills the buffer; RRF_NOEXPAND keeps
// expandable text as stored, so a restore writes the same bytes, and the last resize trims to the
// size the second call reports.
RegValue ReadValue(const wchar_t* key, const wchar_t* name) {
    RegValue v;
    DWORD size = 0;
    if (RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_ANY | RRF_NOEXPAND, &v.type, nullptr, &size) != ERROR_SUCCESS)
        return v;
    v.bytes.resize(size);
    v.present = RegGetValueW(HKEY_LOCAL_MACHINE, key, name, RRF_RT_ANY | RRF_NOEXPAND, &v.type, v.bytes.data(),
                             &size) == ERROR_SUCCESS;
    v.bytes.resize(size);
    return v;
}

// Restores a snapshot: a present value is written back with its type and bytes, an absent one is
// deleted. A failed ASSERT here only returns from this function.
void WriteValue(const wchar_t* key, const wchar_t* name, const RegValue& v) {
    UniqueHKey k;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key, 0, KEY_SET_VALUE, k.put()), ERROR_SUCCESS);
    if (v.present)
        RegSetValueExW(k.get(), name, 0, v.type, v.bytes.data(), static_cast<DWORD>(v.bytes.size()));
    else
        RegDeleteValueW(k.get(), name);
}

// The machine Path as text up to its first null character; empty when the value is absent.
std::wstring PathText() {
    RegValue v = ReadValue(kEnvironmentKey, L"Path");
    if (!v.present) return {};
    return std::wstring(reinterpret_cast<const wchar_t*>(v.bytes.data()));
}

// Returns 0, which no service state uses, when the manager or the service cannot be opened or
// queried, so an absent service compares unequal to SERVICE_RUNNING.
DWORD ServiceState() {
    UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    UniqueScHandle svc(scm ? OpenServiceW(scm.get(), L"VAVOZIRIZO", SERVICE_QUERY_STATUS) : nullptr);
    SERVICE_STATUS status{};
    if (!svc || !QueryServiceStatus(svc.get(), &status)) return 0;
    return status.dwCurrentState;
}

// Stops and deletes the service when it exists; with no service it does nothing, so Clean can call
// it on a clean machine.
void RemoveService() {
    UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    UniqueScHandle svc(scm ? OpenServiceW(scm.get(), L"VAVOZIRIZO", SERVICE_ALL_ACCESS) : nullptr);
    if (!svc) return;
    StopServiceAndWait(svc.get());
    DeleteService(svc.get());
}

// Reads the whole log as UTF-8 and splits it at CR LF; every line must end with CR LF, so text
// after the last one records a failure and is not returned. A missing file gives no lines.
std::vector<std::wstring> ReadLines(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
    CloseHandle(file);
    std::wstring text = Utf8ToWide(bytes);
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t crlf; (crlf = text.find(L"\r\n", start)) != std::wstring::npos; start = crlf + 2)
        lines.push_back(text.substr(start, crlf - start));
    EXPECT_EQ(start, text.size()) << "the log ends without CR LF";
    return lines;
}

bool Contains(const std::vector<std::wstring>& lines, const std::wstring& line) {
    for (const auto& l : lines)
        if (l == line) return true;
    return false;
}

// rfind with position 0 can only match at the start, so it tests for a prefix.
bool AnyStartsWith(const std::vector<std::wstring>& lines, const std::wstring& prefix) {
    for (const auto& l : lines)
        if (l.rfind(prefix, 0) == 0) return true;
    return false;
}

// Names in the temporary folder, compared before and after a run to find files the run left; an
// unreadable folder gives an empty set through the error code.
std::set<std::wstring> TempFiles() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    std::set<std::wstring> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp, ec)) names.insert(entry.path().filename().wstring());
    return names;
}

// One run with the front end's values and a status recorder.
struct SequenceRun {
    // The status handler captures this, so a SequenceRun stays where it was built; the mutex
    // already makes it neither copyable nor movable.
    std::unique_ptr<InstallMan> man = std::make_unique<InstallMan>();
    std::mutex lock;
    std::vector<std::wstring> statuses;
    std::wstring result;
    std::vector<std::wstring> log;
    std::function<void(const std::wstring& status)> OnStatus;

    // A null detected value runs as a first install; tests pass DetectedInstallInfo to run over an
    // existing installation.
    explicit SequenceRun(std::shared_ptr<const DetectedInstallInfo> detected) {
        man->InstallPath = InstallPath();
        man->DataPath = DataPath();
        man->ServiceAccount = L"NT AUTHORITY\\Network Service";
        man->DetectedInfo = std::move(detected);
        // Each status is recorded under the lock, then OnStatus is called outside it, so a hook
        // may do slow file work without holding the lock.
        man->SetStatusMessage.Subscribe([this](InstallMan&, const SetStatusMessageEventArgs& e) {
            {
                std::lock_guard guard(lock);
                statuses.push_back(e.Message());
            }
            // On the run's thread, before the step goes on.
            if (OnStatus) OnStatus(e.Message());
        });
    }
    // The log is read only after the whole sequence ends, then deleted so runs leave no logs
    // behind.
    void Go() {
        result = Async::BlockingWait(man->InstallAsync());
        log = ReadLines(man->LogFilePath);
        DeleteFileW(man->LogFilePath.c_str());
    }
    std::wstring Dump() const {
        std::wstring text;
        for (const auto& l : log) text += l + L"\n";
        return text;
    }
};

std::string Narrow(const std::wstring& w) { return WideToUtf8(w); }

// The expected registration line; with a password the log shows "-P XXXXX", never the password
// itself.
std::wstring RegistrationLine(bool withPassword) {
    std::wstring line = L"Executing process: " + InstallPath() + L"\\postgres\\bin\\pg_ctl.exe register -D " + DataPath() +
                        L" -N VAVOZIRIZO -U NT AUTHORITY\\Network Service";
    if (withPassword) line += L" -P XXXXX";
    return line;
}

// Overwrites a file with text, so that it is no longer a program.
bool ReplaceWithText(const std::wstring& path) {
    // CREATE_ALWAYS truncates the file, and success needs all 15 bytes of the text written, the
    // size later tests check.
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    const char text[] = "not a program\r\n";
    DWORD written = 0;
    return file && WriteFile(file.get(), text, sizeof text - 1, &written, nullptr) && written == sizeof text - 1;
}

// Every test starts from a machine without the installation and leaves it so: no service, no
// uninstall entry, no files below kRoot, the machine Path as it was.
class InstallSequence : public testing::Test {
protected:
    // Path is saved before Clean so TearDown restores the value as the machine had it; cleaning
    // first also clears leftovers of an earlier aborted run.
    void SetUp() override {
        savedPath_ = ReadValue(kEnvironmentKey, L"Path");
        Clean();
    }
    void TearDown() override {
        // Cleared here too because a failed assertion can end a test before its own reset of the
        // variable.
        SetEnvironmentVariableW(L"TARNU_STANDIN_INITDB_FAIL", nullptr);
        Clean();
        WriteValue(kEnvironmentKey, L"Path", savedPath_);
    }
    static void Clean() {
        RemoveService();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallKey);
        std::error_code ec;
        fs::remove_all(kRoot, ec);
    }
    // A first install with the front end's values: what an upgrade or a reinstall finds.
    static void InstallFirst() {
        // A failed ASSERT in this static helper only returns from it, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to stop the test.
        SequenceRun run(nullptr);
        run.Go();
        ASSERT_TRUE(run.man->Success) << Narrow(run.Dump());
        ASSERT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
    }
    RegValue savedPath_;
};

TEST_F(InstallSequence, FirstInstallRunsEveryStep) {
    RegValue pathBefore = ReadValue(kEnvironmentKey, L"Path");
    auto tempBefore = TempFiles();
    SequenceRun run(nullptr);
    run.Go();
    ASSERT_TRUE(run.man->Success) << Narrow(run.Dump());
    EXPECT_NE(run.result.find(L"tarnudb"), std::wstring::npos) << Narrow(run.result);
    // A first install announces exactly these four steps, in this order.
    EXPECT_EQ(run.statuses, (std::vector<std::wstring>{L"Installing TarnuDB...", L"Installing MSVC runtime...",
                                                       L"Initializing database files...",
                                                       L"Starting VAVOZIRIZO service..."}));

    // The log: the sequence's own lines in order, and exactly seven registration arguments.
    ASSERT_GE(run.log.size(), 4u);
    EXPECT_EQ(run.log[0], L"Creating " + InstallPath() + L"...");
    EXPECT_EQ(run.log[1], L"Opening install package...");
    EXPECT_NE(run.log[2].find(L" items in package."), std::wstring::npos);
    EXPECT_TRUE(Contains(run.log, L"Writing " + InstallPath() + L"\\postgres\\bin\\pg_ctl.exe..."));
    EXPECT_TRUE(Contains(run.log, L"Writing uninstall info..."));
    EXPECT_TRUE(Contains(run.log, L"Creating " + DataPath() + L"..."));
    EXPECT_TRUE(Contains(run.log, L"Setting ACL on " + DataPath() + L" for NT AUTHORITY\\Network Service..."));
    EXPECT_TRUE(Contains(run.log, RegistrationLine(false))) << Narrow(run.Dump());
    EXPECT_TRUE(Contains(run.log, L"Starting VAVOZIRIZO service..."));
    EXPECT_EQ(run.log.back(), L"VAVOZIRIZO service started.");
    // Lines starting "ERROR: " are allowed only when they carry a program's name, as standard
    // error output of a child does.
    for (const auto& line : run.log) {
        // Child programs write to standard error too; those lines name the program.
        if (line.rfind(L"ERROR: ", 0) == 0) {
            EXPECT_NE(line.find(L".exe: "), std::wstring::npos) << Narrow(line);
        }
    }
    EXPECT_FALSE(AnyStartsWith(run.log, L"Stopping"));

    // The machine.
    EXPECT_TRUE(fs::is_regular_file(InstallPath() + L"\\tarnudb.exe"));
    EXPECT_TRUE(fs::is_regular_file(InstallPath() + L"\\TarnuDBUninstaller.exe"));
    // The runtime installer written from the package is expected to be removed once its step ends.
    EXPECT_FALSE(fs::exists(InstallPath() + L"\\vc_redist.x64.exe"));
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_TRUE(fs::is_regular_file(DataPath() + L"\\PG_VERSION"));
    EXPECT_EQ(fs::file_size(DataPath() + L"\\pg_hba.conf"), 148u);
    EXPECT_EQ(fs::file_size(DataParent() + L"\\pgpass.conf"), 64u);
    EXPECT_TRUE(ReadValue(kUninstallKey, L"UninstallString").present);
    RegValue pathAfter = ReadValue(kEnvironmentKey, L"Path");
    ASSERT_TRUE(pathAfter.present);
    EXPECT_NE(PathText().find(InstallPath()), std::wstring::npos);
    // The type is compared only when Path existed before, so an existing value keeps its registry
    // type.
    if (pathBefore.present) {
        EXPECT_EQ(pathAfter.type, pathBefore.type);
    }
    // No temporary password file is left; the runtime stand-in's record may be.
    for (const auto& name : TempFiles())
        if (!tempBefore.count(name)) {
            EXPECT_EQ(name, L"tarnu_standin_vc_redist.txt");
        }
}

TEST_F(InstallSequence, ReinstallOverTheRunningServiceStopsFirstAndSkipsRegistrationAndDatabase) {
    ASSERT_NO_FATAL_FAILURE(InstallFirst());
    // Detect reads what the first install left; a non-empty account and database version 17 select
    // the run that stops the service and skips registration and database setup.
    auto detected = DetectedInstallInfo::Detect();
    ASSERT_TRUE(detected->ServiceAccount && !detected->ServiceAccount->empty());
    ASSERT_EQ(detected->DatabaseVersion.value_or(0), 17);
    SequenceRun run(detected);
    run.Go();
    ASSERT_TRUE(run.man->Success) << Narrow(run.Dump());
    // A run that creates no database gives an empty result.
    EXPECT_EQ(run.result, L"");
    EXPECT_EQ(run.statuses, (std::vector<std::wstring>{L"Stopping VAVOZIRIZO service...", L"Installing TarnuDB...",
                                                       L"Installing MSVC runtime...",
                                                       L"Starting VAVOZIRIZO service..."}));
    ASSERT_GE(run.log.size(), 2u);
    EXPECT_EQ(run.log[0], L"Stopping VAVOZIRIZO service...");
    EXPECT_EQ(run.log[1], L"VAVOZIRIZO service stopped.");
    EXPECT_FALSE(AnyStartsWith(run.log, L"Executing process: " + InstallPath() + L"\\postgres\\bin\\pg_ctl.exe"));
    EXPECT_FALSE(AnyStartsWith(run.log, L"Executing process: " + InstallPath() + L"\\postgres\\bin\\initdb.exe"));
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(InstallSequence, ServiceWithoutAccountIsRegisteredAgainAndTheRunGoesOn) {
    ASSERT_NO_FATAL_FAILURE(InstallFirst());
    // An existing installation whose service account is empty makes the run register the service
    // again, this time with a password.
    auto detected = std::make_shared<DetectedInstallInfo>(std::nullopt, InstallPath(), DataPath(), L"", 17);
    SequenceRun run(detected);
    run.man->ServicePassword = L"s3cret pass";
    run.Go();
    // pg_ctl refuses (the service exists); the run starts the existing service regardless.
    ASSERT_TRUE(run.man->Success) << Narrow(run.Dump());
    EXPECT_TRUE(Contains(run.log, RegistrationLine(true))) << Narrow(run.Dump());
    // The password must not appear on any log line, masked or not.
    for (const auto& line : run.log) EXPECT_EQ(line.find(L"s3cret"), std::wstring::npos) << Narrow(line);
    EXPECT_EQ(run.log.back(), L"VAVOZIRIZO service started.");
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(InstallSequence, FailureWhileAnEntryIsWrittenEndsWithItsWritingLineAndTheError) {
    // Holding a file of the package open without sharing makes its entry fail.
    ASSERT_NO_FATAL_FAILURE(InstallFirst());
    std::wstring locked = InstallPath() + L"\\tarnudb.exe";
    auto detected = DetectedInstallInfo::Detect();
    SequenceRun run(detected);
    {
        // Share mode 0 keeps the file open without sharing for the whole run, so writing that
        // package entry fails; the handle closes at the brace, after Go.
        UniqueFile hold(CreateFileW(locked.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(hold);
        run.Go();
    }
    EXPECT_FALSE(run.man->Success);
    EXPECT_EQ(run.result, L"");
    ASSERT_GE(run.log.size(), 2u);
    // The failing entry's "Writing" line must come just before the final error line.
    EXPECT_EQ(run.log[run.log.size() - 2], L"Writing " + locked + L"...") << Narrow(run.Dump());
    EXPECT_EQ(run.log.back().rfind(L"ERROR: ", 0), 0u) << Narrow(run.log.back());
    // The failure ends the run before the runtime step is announced.
    for (const auto& status : run.statuses) EXPECT_NE(status, L"Installing MSVC runtime...");
}

TEST_F(InstallSequence, FailingInitdbEndsWithoutStartAndLeavesThePathAlone) {
    RegValue pathBefore = ReadValue(kEnvironmentKey, L"Path");
    auto tempBefore = TempFiles();
    // Set in this process's environment before the run and cleared right after it, so later runs
    // in the same test program are not affected.
    SetEnvironmentVariableW(L"TARNU_STANDIN_INITDB_FAIL", L"1");
    SequenceRun run(nullptr);
    run.Go();
    SetEnvironmentVariableW(L"TARNU_STANDIN_INITDB_FAIL", nullptr);

    EXPECT_FALSE(run.man->Success);
    EXPECT_EQ(run.result, L"");
    ASSERT_FALSE(run.statuses.empty());
    EXPECT_EQ(run.statuses.back(), L"Initializing database files...");
    EXPECT_FALSE(AnyStartsWith(run.log, L"Starting VAVOZIRIZO"));
    EXPECT_NE(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
    RegValue pathAfter = ReadValue(kEnvironmentKey, L"Path");
    // Path is compared byte for byte, so a failed run leaves it exactly as before.
    EXPECT_EQ(pathAfter.present, pathBefore.present);
    EXPECT_EQ(pathAfter.bytes, pathBefore.bytes);
    // What earlier steps did stays.
    EXPECT_TRUE(fs::is_regular_file(InstallPath() + L"\\tarnudb.exe"));
    EXPECT_TRUE(ReadValue(kUninstallKey, L"UninstallString").present);
    for (const auto& name : TempFiles())
        if (!tempBefore.count(name)) {
            EXPECT_EQ(name, L"tarnu_standin_vc_redist.txt");
        }
}

TEST_F(InstallSequence, DataDirectoryTypedWithForwardSlashesIsCreatedWithItsParents) {
    // The configuration page takes "C:/tarnu seq/fwd/db" as rooted and appends "\\Data".
    const std::wstring typed = L"C:/tarnu seq/fwd/db\\Data";
    // The run must create this path with its parents below the root, though the typed text mixes
    // forward slashes and backslashes.
    const std::wstring created = std::wstring(kRoot) + L"\\fwd\\db\\Data";
    SequenceRun run(nullptr);
    run.man->DataPath = typed;
    run.Go();
    EXPECT_TRUE(run.man->Success) << Narrow(run.Dump());
    // The log names the path as typed, not in a normalized form.
    EXPECT_TRUE(Contains(run.log, L"Creating " + typed + L"...")) << Narrow(run.Dump());
    EXPECT_TRUE(fs::is_regular_file(created + L"\\PG_VERSION"));
    EXPECT_EQ(run.log.back(), L"VAVOZIRIZO service started.") << Narrow(run.Dump());
}

TEST_F(InstallSequence, ALogThatCannotBeCreatedEndsTheRunBeforeAnyStep) {
    SequenceRun run(nullptr);
    // Holding the log file open without sharing before InstallAsync makes its creation fail; Go is
    // not used because it would read and delete that log.
    UniqueFile hold(CreateFileW(run.man->LogFilePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(hold);
    std::wstring result = Async::BlockingWait(run.man->InstallAsync());
    EXPECT_FALSE(run.man->Success);
    EXPECT_EQ(result, L"");
    EXPECT_TRUE(run.statuses.empty());
    // No step ran, so not even the install folder exists.
    EXPECT_FALSE(fs::exists(InstallPath()));
    // The handle is closed first so the log file can be deleted.
    hold.reset();
    DeleteFileW(run.man->LogFilePath.c_str());
}

TEST_F(InstallSequence, AFailureAfterInitdbSucceededGivesNoResultAndNoSuccess) {
    SequenceRun run(nullptr);
    // The service is registered by then; its program is made unusable before the start, which
    // then fails at once or, should the service manager accept it, within this limit.
    run.man->Seams.ServiceStartWaitLimitMs = 3'000;
    // The hook runs when the database step is announced, before initdb runs; at that point
    // pg_ctl.exe is replaced with text.
    run.OnStatus = [](const std::wstring& status) {
        if (status == L"Initializing database files...") {
            EXPECT_TRUE(ReplaceWithText(InstallPath() + L"\\postgres\\bin\\pg_ctl.exe"));
        }
    };
    run.Go();
    // initdb succeeded and wrote its 64-byte file, so the failure comes from a later step.
    EXPECT_TRUE(Contains(run.log, L"initdb.exe succeeded with exit code 0.")) << Narrow(run.Dump());
    EXPECT_EQ(fs::file_size(DataParent() + L"\\pgpass.conf"), 64u);
    EXPECT_FALSE(run.man->Success);
    EXPECT_EQ(run.result, L"") << "the connection text, with its password, left a failed run";
    // The start is the failing step: its failure follows its announcement.
    auto start = std::find(run.log.begin(), run.log.end(), L"Starting VAVOZIRIZO service...");
    ASSERT_NE(start, run.log.end()) << Narrow(run.Dump());
    // Checked before reading start[1], which would be past the end if the start line were the
    // last.
    ASSERT_NE(start + 1, run.log.end()) << Narrow(run.Dump());
    EXPECT_EQ(start[1].rfind(L"ERROR: ", 0), 0u) << Narrow(run.Dump());
    EXPECT_FALSE(Contains(run.log, L"VAVOZIRIZO service started."));
}

TEST_F(InstallSequence, ARuntimeInstallerThatCannotBeStartedEndsTheRunBeforeTheUninstallEntry) {
    const std::wstring runtime = InstallPath() + L"\\vc_redist.x64.exe";
    SequenceRun run(nullptr);
    // The package has written it; the runtime step has not begun.
    run.OnStatus = [&runtime](const std::wstring& status) {
        if (status == L"Installing MSVC runtime...") {
            EXPECT_TRUE(ReplaceWithText(runtime));
        }
    };
    run.Go();
    EXPECT_FALSE(run.man->Success);
    EXPECT_EQ(run.result, L"");
    ASSERT_GE(run.log.size(), 2u);
    // The runtime announcement followed by an error must end the log, so no later step ran.
    EXPECT_EQ(run.log[run.log.size() - 2], L"Installing MSVC runtime...") << Narrow(run.Dump());
    EXPECT_EQ(run.log.back().rfind(L"ERROR: ", 0), 0u) << Narrow(run.Dump());
    EXPECT_FALSE(Contains(run.log, L"Writing uninstall info..."));
    EXPECT_FALSE(ReadValue(kUninstallKey, L"UninstallString").present);
    EXPECT_TRUE(fs::is_regular_file(runtime));
    // 15 bytes is the replacement text's length, so the file the run left is the one the hook
    // wrote.
    EXPECT_EQ(fs::file_size(runtime), 15u);
}

}  // namespace
