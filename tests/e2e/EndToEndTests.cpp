// The built installer, driven through its window like a person would, under Wine and Xvfb.
// The tests run in order in one prefix, each on what the ones before it left: a first install,
// a second run over it, an incompatible database, and a run whose initdb fails. The suite
// leaves the machine as it found it.
#include "Ui.h"

#include "async/handles.h"
#include "common/NamedGate.h"
#include "common/StandInText.h"
#include "common/StopService.h"
#include "common/WaitUntil.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

using namespace E2e;
namespace fs = std::filesystem;

namespace {

const wchar_t* const kTitle = L"TarnuDB Installer";
const wchar_t* const kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnuDB";
const wchar_t* const kEnvironmentKey = L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";

std::wstring ScreenshotDir() {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"TARNU_SCREENSHOT_DIR", buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : SelfDir();
}

std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += c < 128 ? static_cast<char>(c) : '?';
    return s;
}

std::string ReadBytes(const std::wstring& path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::wstring TempDir() {
    wchar_t buffer[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buffer);
    return std::wstring(buffer, n);
}

// The install logs in the temporary folder, by file name.
std::set<std::wstring> InstallLogs() {
    std::set<std::wstring> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fs::path(TempDir()), ec)) {
        std::wstring name = entry.path().filename().wstring();
        if (name.rfind(L"TarnuDBInstallLog_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == L".log")
            names.insert(name);
    }
    return names;
}

// The local time now as the log's file name writes it: yyyyMMddHHmmss.
std::wstring LocalStamp() {
    SYSTEMTIME t;
    GetLocalTime(&t);
    wchar_t stamp[16];
    swprintf(stamp, 16, L"%04u%02u%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return stamp;
}

// The one log that a run wrote: the single file that appeared since `before`, named by a time
// between `started` and `ended`. Its lines (CR LF each) go to `lines`.
testing::AssertionResult RunLog(const std::set<std::wstring>& before, const std::wstring& started,
                                const std::wstring& ended, std::wstring* path, std::vector<std::string>* lines) {
    std::vector<std::wstring> added;
    for (const auto& name : InstallLogs())
        if (!before.count(name)) added.push_back(name);
    if (added.size() != 1) return testing::AssertionFailure() << added.size() << " new install logs";
    const std::wstring stamp = added[0].substr(18, 14);
    if (stamp < started || stamp > ended)
        return testing::AssertionFailure() << Narrow(added[0]) << " is not from this run (" << Narrow(started)
                                           << " to " << Narrow(ended) << ")";
    *path = TempDir() + added[0];
    const std::string text = ReadBytes(*path);
    if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n")
        return testing::AssertionFailure() << "the log does not end with CR LF";
    lines->clear();
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find("\r\n", at);
        lines->push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return testing::AssertionSuccess();
}

// Each expected line is in the log, after the one before it. A pattern that ends in "*" matches
// a line that begins with the rest.
testing::AssertionResult HoldsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected) {
    size_t at = 0;
    for (const auto& want : expected) {
        const bool prefix = !want.empty() && want.back() == '*';
        const std::string text = prefix ? want.substr(0, want.size() - 1) : want;
        while (at < lines.size() && !(prefix ? lines[at].rfind(text, 0) == 0 : lines[at] == text)) ++at;
        if (at == lines.size()) {
            std::string all;
            for (const auto& line : lines) all += "\n  " + line;
            return testing::AssertionFailure() << "missing, or out of order: " << want << "\nlog:" << all;
        }
        ++at;
    }
    return testing::AssertionSuccess();
}

bool HasLine(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::optional<std::wstring> RegString(HKEY root, const wchar_t* key, const wchar_t* name, DWORD* type = nullptr) {
    wchar_t buffer[8192];
    DWORD size = sizeof(buffer);
    DWORD t = 0;
    if (RegGetValueW(root, key, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, &t, buffer, &size) !=
        ERROR_SUCCESS)
        return std::nullopt;
    if (type) *type = t;
    return std::wstring(buffer);
}

// Holds an installer's run at its runtime step: the stand-in runtime installer waits at this
// gate before it exits, so the run is provably still going until the gate opens.
class RuntimeStepGate : public NamedGate {
public:
    RuntimeStepGate() : NamedGate(L"tarnu_e2e_runtime_gate") {}
    // For the installer's environment, which its runtime installer inherits.
    std::wstring Variable() const { return L"TARNU_STANDIN_VCREDIST_GATE=" + Name(); }
};

void RemoveService() {
    Tarnu::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return;
    Tarnu::UniqueScHandle svc(OpenServiceW(scm.get(), L"VAVOZIRIZO", SERVICE_ALL_ACCESS));
    if (!svc) return;
    StopServiceAndWait(svc.get());
    DeleteService(svc.get());
}

std::wstring DataParent() { return L"C:\\TarnuDB Test Data"; }

void ExpectMessageBoxFor(InstallerProcess& installer, const std::wstring& boxText, const std::wstring& expected) {
    auto edit = FindFirst(installer.Window(), L"Edit");
    ASSERT_TRUE(edit) << Narrow(installer.DumpText());
    SetText(edit->hwnd, boxText);
    Control button;
    ASSERT_TRUE(Found(installer.Window(), L"Button", L"Install", &button));
    // Only a box that the click opens counts, never one of an earlier check.
    const std::set<HWND> before = MessageBoxesOf(installer.Id());
    Click(button.hwnd);
    HWND box = WaitForMessageBox(installer.Id(), 60000, before);
    ASSERT_NE(box, nullptr) << "no message box for '" << Narrow(boxText) << "'";
    EXPECT_EQ(WindowText(box), kTitle);
    EXPECT_EQ(MessageBoxText(box), expected);
    // An OK button and the error icon.
    std::optional<UINT> type = MessageBoxType(box, MB_OK | MB_ICONERROR);
    EXPECT_EQ(type, std::optional<UINT>(MB_OK | MB_ICONERROR)) << Narrow(Dump(box));
    // Owned by the main window.
    EXPECT_EQ(GetWindow(box, GW_OWNER), installer.Window());
    DismissMessageBox(box);
    ASSERT_TRUE(WaitUntil([box] { return !IsWindow(box); }, 60000))
        << "the message box for '" << Narrow(boxText) << "' is still open a minute after its button was clicked";
    // Nothing changed: still the configuration page.
    EXPECT_TRUE(FindVisible(installer.Window(), L"Button", L"Install"));
    EXPECT_TRUE(IsWindowVisible(edit->hwnd));
}

// What the runs of this suite add to the machine: the service, the uninstall entry, the
// installation, the data and the default data folder, and the test's association of .log.
void RemoveWhatTheRunsLeave() {
    RemoveService();
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallKey);
    std::error_code ec;
    fs::remove_all(InstallDir(), ec);
    fs::remove_all(DataParent(), ec);
    fs::remove_all(KnownFolder(FOLDERID_ProgramData) + L"\\TarnuDB", ec);
    if (RegString(HKEY_CLASSES_ROOT, L".log", nullptr) == std::optional<std::wstring>(L"TarnuTestLog"))
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L".log");
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"TarnuTestLog");
}

// The tests build on each other: each one runs on the machine that the tests above it leave
// (the first install's files, service and data directory), so the suite runs whole and in its
// written order. SetUp stops a filtered or shuffled run at once, saying so.
class EndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A clean machine for the first run; the machine Path as it is, to put back at the end.
        RemoveWhatTheRunsLeave();
        pathBefore_ = RegString(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path", &pathTypeBefore_);
        CreateDirectoryW(ScreenshotDir().c_str(), nullptr);
    }
    static void TearDownTestSuite() {
        RemoveWhatTheRunsLeave();
        if (pathBefore_) {
            RegSetKeyValueW(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path", pathTypeBefore_, pathBefore_->c_str(),
                            static_cast<DWORD>((pathBefore_->size() + 1) * sizeof(wchar_t)));
        } else {
            RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path");
        }
    }
    void SetUp() override { ASSERT_TRUE(RunsAfterTheTestsAboveIt()); }

    static inline std::optional<std::wstring> pathBefore_;
    static inline DWORD pathTypeBefore_ = REG_EXPAND_SZ;
};

TEST_F(EndToEnd, FirstInstall) {
    DWORD pathType = 0;
    auto pathBefore = RegString(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path", &pathType);
    const std::set<std::wstring> logsBefore = InstallLogs();

    // The run waits at its runtime step until the gate opens, so the progress page can be seen
    // and a close tried while it provably lasts.
    RuntimeStepGate gate;
    ASSERT_TRUE(gate.Made());
    InstallerProcess installer({gate.Variable()});
    ASSERT_TRUE(installer.Started());
    HWND window = installer.Window();
    EXPECT_EQ(WindowText(window), kTitle);
    RECT r;
    GetWindowRect(window, &r);
    EXPECT_EQ(r.right - r.left, 500);
    EXPECT_EQ(r.bottom - r.top, 250);

    // First-run page.
    EXPECT_EQ(VisibleMessage(window), L"This application will install TarnuDB v17.12.0.") << Narrow(installer.DumpText());
    Control edit;
    ASSERT_TRUE(FoundFirst(window, L"Edit", &edit));
    EXPECT_EQ(edit.text, KnownFolder(FOLDERID_ProgramData) + L"\\TarnuDB");
    EXPECT_TRUE(edit.enabled);
    Control installButton;
    ASSERT_TRUE(Found(window, L"Button", L"Install", &installButton));
    EXPECT_TRUE(FindVisible(window, L"Static", L"Data Directory"));
    EXPECT_TRUE(WaitUntilPainted(window, 30000));
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page1-configuration.bmp"));

    // The two checks of the data directory.
    ASSERT_NO_FATAL_FAILURE(ExpectMessageBoxFor(installer, L"", L"Data directory must be specified."));
    ASSERT_NO_FATAL_FAILURE(ExpectMessageBoxFor(installer, L" \t ", L"Data directory must be specified."));
    ASSERT_NO_FATAL_FAILURE(
        ExpectMessageBoxFor(installer, L" C:\\TarnuDB", L"Data directory must be rooted as an absolute path."));
    ASSERT_NO_FATAL_FAILURE(
        ExpectMessageBoxFor(installer, L"db", L"Data directory must be rooted as an absolute path."));

    // The checks wrote no log: nothing ran.
    EXPECT_EQ(InstallLogs(), logsBefore);

    // A valid directory: the progress page with the engine's status texts.
    SetText(edit.hwnd, DataParent());
    ASSERT_TRUE(Found(window, L"Button", L"Install", &installButton));
    const std::wstring started = LocalStamp();
    Click(installButton.hwnd);
    ASSERT_TRUE(WaitForText(window, L"Static", L"Installing MSVC runtime...", 30000)) << Narrow(installer.DumpText());
    EXPECT_FALSE(IsWindowVisible(edit.hwnd));
    Control bar;
    ASSERT_TRUE(FoundFirst(window, L"msctls_progress32", &bar));
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page2-progress.bmp"));

    // A close asked for while the run is held is refused: once the sent close returns, the
    // window has handled it and is still there, on the progress page.
    DWORD_PTR ignored = 0;
    ASSERT_TRUE(SendMessageTimeoutW(window, WM_CLOSE, 0, 0, SMTO_NORMAL, 30000, &ignored))
        << "the window did not handle the close";
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(FindVisible(window, L"Static", L"Installing MSVC runtime...")) << Narrow(installer.DumpText());
    EXPECT_FALSE(installer.WaitForExit(0).has_value());
    gate.Open();

    // Completion.
    ASSERT_TRUE(WaitForText(window, L"Static", L"TarnuDB was installed successfully.", 120000))
        << Narrow(installer.DumpText());
    const std::wstring ended = LocalStamp();
    Control viewLog, exit;
    EXPECT_TRUE(Found(window, L"Button", L"View Log", &viewLog));
    ASSERT_TRUE(Found(window, L"Button", L"Exit", &exit));
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page3-complete.bmp"));
    Click(exit.hwnd);
    auto code = installer.WaitForExit(30000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);

    // What the machine holds now.
    std::wstring install = InstallDir();
    for (const wchar_t* file : {L"\\postgres\\bin\\pg_ctl.exe", L"\\postgres\\bin\\initdb.exe", L"\\tarnudb.exe",
                                L"\\TarnuDBUninstaller.exe"})
        EXPECT_TRUE(fs::is_regular_file(install + file)) << Narrow(install + file);
    EXPECT_FALSE(fs::exists(install + L"\\vc_redist.x64.exe"));

    for (const wchar_t* name : {L"DisplayName", L"DisplayIcon", L"DisplayVersion", L"UninstallString"})
        EXPECT_TRUE(RegString(HKEY_LOCAL_MACHINE, kUninstallKey, name)) << Narrow(name);
    EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName").value_or(L""), L"TarnuDB");
    EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString").value_or(L""),
              install + L"\\TarnuDBUninstaller.exe");
    EXPECT_EQ(RegString(HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion").value_or(L""), L"17.12.0.1");
    DWORD size = 0, sizeBytes = sizeof(size);
    EXPECT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kUninstallKey, L"EstimatedSize", RRF_RT_REG_DWORD, nullptr, &size,
                           &sizeBytes),
              ERROR_SUCCESS);
    Tarnu::UniqueHKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_READ, key.put()), ERROR_SUCCESS);
    DWORD valueCount = 0;
    RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &valueCount, nullptr, nullptr,
                     nullptr, nullptr);
    EXPECT_EQ(valueCount, 9u);

    ServiceState service = QueryService();
    ASSERT_TRUE(service.exists);
    EXPECT_EQ(service.state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_NE(service.binaryPath.find(install + L"\\postgres\\bin\\pg_ctl.exe"), std::wstring::npos)
        << Narrow(service.binaryPath);
    EXPECT_NE(service.binaryPath.find(L"-D"), std::wstring::npos);
    EXPECT_EQ(_wcsicmp(service.account.c_str(), L"NT AUTHORITY\\Network Service"), 0) << Narrow(service.account);

    std::wstring data = DataParent() + L"\\Data";
    EXPECT_TRUE(fs::is_regular_file(data + L"\\PG_VERSION"));
    // The client-authentication file is the installer's own: one rule, for tarnudb over TCP
    // from any IPv4 address with SCRAM-SHA-256.
    EXPECT_EQ(ReadBytes(data + L"\\pg_hba.conf"),
              "# TYPE  DATABASE        USER            ADDRESS                 METHOD\n"
              "host    all             tarnudb         0.0.0.0/0               scram-sha-256");
    // The password file next to the data directory: host, port, database, role, then a
    // generated password of 32 letters and digits, the one initdb was given.
    const std::string pgpass = ReadBytes(DataParent() + L"\\pgpass.conf");
    const std::string prefix = "127.0.0.1:5432:postgres:tarnudb:";
    ASSERT_EQ(pgpass.rfind(prefix, 0), 0u) << pgpass;
    const std::string password = pgpass.substr(prefix.size());
    EXPECT_EQ(password.size(), 32u) << pgpass;
    EXPECT_EQ(password.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"),
              std::string::npos)
        << pgpass;
    EXPECT_EQ(ReadBytes(data + L"\\standin_superuser"), "tarnudb\n" + StandInText::Fnv1a64Hex(password) + "\n");

    // The run's log: every step in its order, the child programs' lines, and never the password.
    std::wstring logPath;
    std::vector<std::string> log;
    ASSERT_TRUE(RunLog(logsBefore, started, ended, &logPath, &log));
    const std::string programs = Narrow(install) + "\\postgres\\bin\\";
    const std::string dataDir = Narrow(data);
    EXPECT_TRUE(HoldsInOrder(log, {
                                      "Creating " + Narrow(install) + "...",
                                      "Opening install package...",
                                      "Writing " + programs + "pg_ctl.exe...",
                                      "Installing MSVC runtime...",
                                      "Writing uninstall info...",
                                      "Creating " + dataDir + "...",
                                      "Setting ACL on " + dataDir + " for NT AUTHORITY\\Network Service...",
                                      "Executing process: " + programs + "pg_ctl.exe register -D " + dataDir +
                                          " -N VAVOZIRIZO -U NT AUTHORITY\\Network Service",
                                      "pg_ctl.exe succeeded with exit code 0.",
                                      "Executing process: " + programs +
                                          "initdb.exe --encoding=UTF8 --locale-provider=icu "
                                          "--icu-locale=en-US.utf8 -c max_connections=500 -c "
                                          "listen_addresses=* -D " + dataDir + " -U tarnudb --pwfile=*",
                                      "initdb.exe succeeded with exit code 0.",
                                      "Starting VAVOZIRIZO service...",
                                      "VAVOZIRIZO service started.",
                                  }));
    EXPECT_EQ(log.back(), "VAVOZIRIZO service started.");
    // initdb's last argument, after the password file, is the method of its own rules.
    auto initdbLine = std::find_if(log.begin(), log.end(), [&programs](const std::string& line) {
        return line.rfind("Executing process: " + programs + "initdb.exe ", 0) == 0;
    });
    ASSERT_TRUE(initdbLine != log.end());
    EXPECT_TRUE(initdbLine->ends_with(".tmp --auth=scram-sha-256")) << *initdbLine;
    // The count line follows the package's opening and counts the entries written below the
    // install directory.
    auto opening = std::find(log.begin(), log.end(), "Opening install package...");
    ASSERT_TRUE(opening != log.end() && opening + 1 != log.end());
    const std::string countLine = *(opening + 1);
    size_t written = 0;
    for (const auto& line : log)
        if (line.rfind("Writing " + Narrow(install) + "\\", 0) == 0) ++written;
    EXPECT_EQ(countLine, std::to_string(written) + " items in package.");
    for (const auto& line : log) {
        EXPECT_EQ(line.find(password), std::string::npos) << "the password is in the log: " << line;
        // The only error lines are what initdb wrote on its standard error.
        if (line.rfind("ERROR: ", 0) == 0) {
            EXPECT_EQ(line.rfind("ERROR: initdb.exe: ", 0), 0u) << line;
        }
    }

    DWORD typeAfter = 0;
    auto pathAfter = RegString(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path", &typeAfter);
    ASSERT_TRUE(pathAfter);
    EXPECT_NE(pathAfter->find(install), std::wstring::npos);
    if (pathBefore) {
        EXPECT_EQ(typeAfter, pathType);
    }
}

TEST_F(EndToEnd, SecondRunOffersReinstall) {
    const std::set<std::wstring> logsBefore = InstallLogs();
    InstallerProcess installer;
    ASSERT_TRUE(installer.Started());
    HWND window = installer.Window();
    EXPECT_EQ(VisibleMessage(window), L"This application will reinstall TarnuDB v17.12.0.") << Narrow(installer.DumpText());
    Control reinstall;
    EXPECT_TRUE(Found(window, L"Button", L"Reinstall", &reinstall));
    auto edit = FindFirst(window, L"Edit");
    ASSERT_TRUE(edit) << Narrow(installer.DumpText());
    EXPECT_EQ(edit->text, DataParent());
    EXPECT_FALSE(edit->enabled);

    // A lookup that finds nothing is a failure that shows what the window holds, not a crash.
    Control missing;
    const testing::AssertionResult lookup = Found(window, L"Button", L"Install", &missing);
    EXPECT_FALSE(lookup);
    EXPECT_NE(std::string(lookup.message()).find("no visible Button 'Install'"), std::string::npos) << lookup.message();
    EXPECT_NE(std::string(lookup.message()).find("Button 'Reinstall' visible"), std::string::npos) << lookup.message();
    EXPECT_FALSE(Found(nullptr, L"Button", L"Reinstall", &missing));

    PostMessageW(window, WM_CLOSE, 0, 0);
    auto code = installer.WaitForExit(30000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
    // Closed on the configuration page: nothing ran, so no log was written.
    EXPECT_EQ(InstallLogs(), logsBefore);
}

TEST_F(EndToEnd, IncompatibleDatabaseHidesTheButton) {
    std::wstring pgVersion = DataParent() + L"\\Data\\PG_VERSION";
    ASSERT_TRUE(fs::exists(pgVersion));
    const std::set<std::wstring> logsBefore = InstallLogs();
    { std::ofstream(fs::path(pgVersion), std::ios::binary | std::ios::trunc) << "16\n"; }
    {
        InstallerProcess installer;
        ASSERT_TRUE(installer.Started());
        HWND window = installer.Window();
        EXPECT_EQ(VisibleMessage(window),
                  L"Cannot install because the currently installed database version (16) is not compatible.")
            << Narrow(installer.DumpText());
        for (const auto& c : Descendants(window)) {
            if (c.className == L"Button") {
                EXPECT_FALSE(c.visible) << Narrow(c.text);
            }
        }
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(installer.WaitForExit(30000).value_or(1234), 0u);
    }
    EXPECT_EQ(InstallLogs(), logsBefore);
    { std::ofstream(fs::path(pgVersion), std::ios::binary | std::ios::trunc) << "17\n"; }
}

TEST_F(EndToEnd, FailedInitdbEndsOnTheFailureTextAndViewLogOpensIt) {
    // Back to a machine with no service and no database, so the run initialises one.
    RemoveService();
    std::error_code ec;
    fs::remove_all(DataParent(), ec);

    // "View Log" goes to a recorder program associated with .log files.
    std::wstring recorded = SelfDir() + L"viewlog-recorded.txt";
    DeleteFileW(recorded.c_str());
    std::wstring command = L"\"" + SelfDir() + L"viewlog_recorder.exe\" \"%1\"";
    RegSetKeyValueW(HKEY_CLASSES_ROOT, L".log", nullptr, REG_SZ, L"TarnuTestLog", sizeof(L"TarnuTestLog"));
    RegSetKeyValueW(HKEY_CLASSES_ROOT, L"TarnuTestLog\\shell\\open\\command", nullptr, REG_SZ, command.c_str(),
                    static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));

    // The run waits at its runtime step until the gate opens, so the window is minimised while
    // it provably lasts.
    const std::set<std::wstring> logsBefore = InstallLogs();
    RuntimeStepGate gate;
    ASSERT_TRUE(gate.Made());
    InstallerProcess installer({gate.Variable(), L"TARNU_STANDIN_INITDB_FAIL=1"});
    ASSERT_TRUE(installer.Started());
    HWND window = installer.Window();
    EXPECT_EQ(VisibleMessage(window), L"This application will reinstall TarnuDB v17.12.0.")
        << Narrow(installer.DumpText());
    RECT client{};
    GetClientRect(window, &client);
    auto edit = FindFirst(window, L"Edit");
    ASSERT_TRUE(edit) << Narrow(installer.DumpText());
    SetText(edit->hwnd, DataParent());
    Control button;
    ASSERT_TRUE(Found(window, L"Button", L"Reinstall", &button));
    const std::wstring started = LocalStamp();
    Click(button.hwnd);

    // Minimised while the run is held, restored after its end: the completion page is laid out
    // for the restored window.
    ASSERT_TRUE(WaitForText(window, L"Static", L"Installing MSVC runtime...", 30000)) << Narrow(installer.DumpText());
    ShowWindow(window, SW_MINIMIZE);
    ASSERT_TRUE(WaitUntil([window] { return IsIconic(window) != FALSE; }, 60000)) << "not minimised";
    EXPECT_TRUE(FindVisible(window, L"Static", L"Installing MSVC runtime...")) << Narrow(installer.DumpText());
    gate.Open();
    ASSERT_TRUE(WaitForText(window, L"Static", L"An error occurred which prevented TarnuDB from installing.", 120000))
        << Narrow(installer.DumpText());
    EXPECT_TRUE(IsIconic(window)) << "the run ended with the window minimised";
    const std::wstring ended = LocalStamp();
    ShowWindow(window, SW_RESTORE);
    ASSERT_TRUE(WaitUntil([window] { return IsIconic(window) == FALSE; }, 60000)) << "not restored";
    // The page is placed again on the restore: read it once the window has done that and drawn.
    EXPECT_TRUE(WaitUntilPainted(window, 30000));
    // The page fills the client area less 5 pixels a side; Exit sits in its bottom right corner,
    // View Log in its bottom left, the result above them.
    const int w = client.right - 10, h = client.bottom - 10;
    auto inClient = [&](const Control& c) {
        RECT r = c.rect;
        MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&r), 2);
        return r;
    };
    Control result, viewLog, exit;
    ASSERT_TRUE(Found(window, L"Static", L"An error occurred which prevented TarnuDB from installing.", &result));
    ASSERT_TRUE(Found(window, L"Button", L"View Log", &viewLog));
    ASSERT_TRUE(Found(window, L"Button", L"Exit", &exit));
    const RECT r = inClient(result), v = inClient(viewLog), x = inClient(exit);
    EXPECT_EQ((std::vector<LONG>{r.left, r.top, r.right, r.bottom}), (std::vector<LONG>{5, 5, 5 + w, 5 + h - 100}));
    EXPECT_EQ((std::vector<LONG>{v.left, v.top, v.right, v.bottom}), (std::vector<LONG>{5, 5 + h - 30, 85, 5 + h}));
    EXPECT_EQ((std::vector<LONG>{x.left, x.top, x.right, x.bottom}),
              (std::vector<LONG>{5 + w - 80, 5 + h - 30, 5 + w, 5 + h}))
        << Narrow(installer.DumpText());
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page3-failed-after-restore.bmp"));

    // The run's log holds the failing initdb's error lines and ends there, before any start.
    std::wstring logPath;
    std::vector<std::string> log;
    ASSERT_TRUE(RunLog(logsBefore, started, ended, &logPath, &log));
    const std::string programs = Narrow(InstallDir()) + "\\postgres\\bin\\";
    EXPECT_TRUE(HoldsInOrder(log, {
                                      "Creating " + Narrow(InstallDir()) + "...",
                                      "Writing uninstall info...",
                                      "Executing process: " + programs + "pg_ctl.exe register*",
                                      "pg_ctl.exe succeeded with exit code 0.",
                                      "Executing process: " + programs + "initdb.exe *",
                                      "ERROR: initdb.exe: initdb: error: stand-in told to fail",
                                      "ERROR: initdb.exe failed with exit code 1.",
                                  }));
    EXPECT_FALSE(HasLine(log, "initdb.exe succeeded with exit code 0."));
    EXPECT_FALSE(HasLine(log, "Starting VAVOZIRIZO service..."));

    // "View Log" opens that same file.
    Click(viewLog.hwnd);
    ASSERT_TRUE(WaitUntil([&recorded] { return fs::exists(recorded); }, 60000))
        << "no program was started for the log";
    EXPECT_EQ(ReadBytes(recorded), Narrow(logPath));

    Click(exit.hwnd);
    EXPECT_EQ(installer.WaitForExit(30000).value_or(1234), 0u);
}

}  // namespace

// The walk-through that scripts/run performs on a machine without a display: whatever the
// machine holds, take the offered action with the box's text and keep the three pages as
// screenshots. Not part of the suite, since it leaves an installation behind.
TEST(Walkthrough, DISABLED_OfferedActionWithScreenshots) {
    CreateDirectoryW(ScreenshotDir().c_str(), nullptr);
    // The run waits at its runtime step until the progress page's screenshot is taken: the
    // stand-in payload's run would otherwise be over before the page is seen. Both payloads
    // carry the stand-in runtime installer, which waits at the gate.
    RuntimeStepGate gate;
    ASSERT_TRUE(gate.Made());
    InstallerProcess installer({gate.Variable()});
    ASSERT_TRUE(installer.Started());
    HWND window = installer.Window();
    // The window shows before its page has drawn its button: the first screenshot waits until
    // the offered action's button is there and painted.
    std::optional<Control> action;
    auto offered = [&] {
        for (const wchar_t* text : {L"Install", L"Upgrade", L"Reinstall", L"Downgrade"})
            if (!action) action = FindVisible(window, L"Button", text);
        return action.has_value();
    };
    ASSERT_TRUE(WaitUntil(offered, 60000)) << "no action offered:\n" << Narrow(installer.DumpText());
    EXPECT_TRUE(WaitUntilPainted(window, 30000));
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page1-configuration.bmp"));
    Click(action->hwnd);
    // Writing the real server's files comes first: a bound against a hang only.
    ASSERT_TRUE(WaitForText(window, L"Static", L"Installing MSVC runtime...", 900000)) << Narrow(installer.DumpText());
    EXPECT_TRUE(WaitUntilPainted(window, 30000));
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page2-progress.bmp"));
    gate.Open();
    // The real server's initdb and first start follow: a bound against a hang only.
    auto done = [&] {
        return FindVisible(window, L"Static", L"TarnuDB was installed successfully.") ||
               FindVisible(window, L"Static", L"An error occurred which prevented TarnuDB from installing.");
    };
    ASSERT_TRUE(WaitUntil(done, 900000)) << Narrow(installer.DumpText());
    EXPECT_TRUE(WaitUntilPainted(window, 30000));
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page3-complete.bmp"));
    Control exit;
    ASSERT_TRUE(Found(window, L"Button", L"Exit", &exit));
    Click(exit.hwnd);
    EXPECT_EQ(installer.WaitForExit(30000).value_or(1234), 0u);
}
