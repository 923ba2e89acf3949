// The built installer, driven through its window like a person would, under Wine and Xvfb.
// The tests run in order in one prefix: a first install, a second run over it, an incompatible
// database, and a run whose initdb fails.
#include "Ui.h"

#include "async/handles.h"

#include <gtest/gtest.h>
#include <shlobj.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace E2e;
namespace fs = std::filesystem;

namespace {

const wchar_t* const kTitle = L"TarnuDB Installer";
const wchar_t* const kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TarnuDB";
const wchar_t* const kEnvironmentKey = L"System\\CurrentControlSet\\Control\\Session Manager\\Environment";

std::wstring SelfDir() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    std::wstring out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &raw))) out = raw;
    CoTaskMemFree(raw);
    return out;
}

std::wstring InstallDir() { return KnownFolder(FOLDERID_ProgramFiles) + L"\\TarnuDB"; }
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

struct ServiceState {
    bool exists = false;
    DWORD state = 0;
    std::wstring binaryPath;
    std::wstring account;
};

ServiceState QueryService() {
    ServiceState out;
    Tarnu::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return out;
    Tarnu::UniqueScHandle svc(OpenServiceW(scm.get(), L"VAVOZIRIZO", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
    if (!svc) return out;
    out.exists = true;
    SERVICE_STATUS status{};
    if (QueryServiceStatus(svc.get(), &status)) out.state = status.dwCurrentState;
    std::vector<BYTE> buffer(8192);
    DWORD needed = 0;
    if (QueryServiceConfigW(svc.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                            static_cast<DWORD>(buffer.size()), &needed)) {
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        out.binaryPath = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
        out.account = config->lpServiceStartName ? config->lpServiceStartName : L"";
    }
    return out;
}

void RemoveService() {
    Tarnu::UniqueScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) return;
    Tarnu::UniqueScHandle svc(OpenServiceW(scm.get(), L"VAVOZIRIZO", SERVICE_ALL_ACCESS));
    if (!svc) return;
    SERVICE_STATUS status{};
    ControlService(svc.get(), SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 100 && QueryServiceStatus(svc.get(), &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
        Sleep(100);
    DeleteService(svc.get());
}

// A running installer process.
class Installer {
public:
    explicit Installer(const std::wstring& extraEnvironment = L"") {
        std::wstring exe = SelfDir() + L"TarnuDBInstaller.exe";
        std::wstring commandLine = L"\"" + exe + L"\"";
        // The child inherits our environment plus the extra variable (NAME=value), if any.
        if (!extraEnvironment.empty()) {
            auto eq = extraEnvironment.find(L'=');
            SetEnvironmentVariableW(extraEnvironment.substr(0, eq).c_str(), extraEnvironment.substr(eq + 1).c_str());
        }
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        started_ = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                  &pi) != FALSE;
        if (!extraEnvironment.empty())
            SetEnvironmentVariableW(extraEnvironment.substr(0, extraEnvironment.find(L'=')).c_str(), nullptr);
        if (started_) {
            process_.reset(pi.hProcess);
            CloseHandle(pi.hThread);
            id_ = pi.dwProcessId;
            window_ = WaitForMainWindow(id_, 60000);
        }
    }
    ~Installer() {
        if (process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_.get(), 99);
            WaitForSingleObject(process_.get(), 5000);
        }
    }
    bool Started() const { return started_ && window_ != nullptr; }
    HWND Window() const { return window_; }
    DWORD Id() const { return id_; }
    // The exit code, or none when it is still running after the wait.
    std::optional<DWORD> WaitForExit(DWORD timeoutMs) {
        if (WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        GetExitCodeProcess(process_.get(), &code);
        return code;
    }
    std::wstring DumpText() const { return Dump(window_); }

private:
    bool started_ = false;
    Tarnu::UniqueHandle process_;
    DWORD id_ = 0;
    HWND window_ = nullptr;
};

// The text of the config page's message (the first visible static that starts with these words).
std::wstring VisibleMessage(HWND window) {
    for (const auto& c : Descendants(window))
        if (c.visible && c.className == L"Static" && c.text.rfind(L"This application", 0) == 0) return c.text;
    for (const auto& c : Descendants(window))
        if (c.visible && c.className == L"Static" && c.text.rfind(L"Cannot install", 0) == 0) return c.text;
    return {};
}

std::wstring DataParent() { return L"C:\\TarnuDB Test Data"; }

void ExpectMessageBoxFor(Installer& installer, const std::wstring& boxText, const std::wstring& expected) {
    auto edit = FindFirst(installer.Window(), L"Edit");
    ASSERT_TRUE(edit);
    SetText(edit->hwnd, boxText);
    auto button = FindVisible(installer.Window(), L"Button", L"Install");
    ASSERT_TRUE(button) << Narrow(installer.DumpText());
    Click(button->hwnd);
    HWND box = WaitForMessageBox(installer.Id(), 15000);
    ASSERT_NE(box, nullptr) << "no message box for '" << Narrow(boxText) << "'";
    EXPECT_EQ(WindowText(box), kTitle);
    EXPECT_EQ(MessageBoxText(box), expected);
    DismissMessageBox(box);
    for (int i = 0; i < 50 && IsWindow(box); ++i) Sleep(100);
    // Nothing changed: still the configuration page.
    EXPECT_TRUE(FindVisible(installer.Window(), L"Button", L"Install"));
    EXPECT_TRUE(IsWindowVisible(edit->hwnd));
}

class EndToEnd : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // A clean machine for the first run.
        RemoveService();
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kUninstallKey);
        std::error_code ec;
        fs::remove_all(InstallDir(), ec);
        fs::remove_all(DataParent(), ec);
        fs::remove_all(KnownFolder(FOLDERID_ProgramData) + L"\\TarnuDB", ec);
        CreateDirectoryW(ScreenshotDir().c_str(), nullptr);
    }
};

TEST_F(EndToEnd, FirstInstall) {
    DWORD pathType = 0;
    auto pathBefore = RegString(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path", &pathType);

    // The stand-in runtime installer lingers, so the progress page can be seen and a close tried.
    Installer installer(L"TARNU_STANDIN_VCREDIST_DELAY_MS=4000");
    ASSERT_TRUE(installer.Started());
    HWND window = installer.Window();
    EXPECT_EQ(WindowText(window), kTitle);
    RECT r;
    GetWindowRect(window, &r);
    EXPECT_EQ(r.right - r.left, 500);
    EXPECT_EQ(r.bottom - r.top, 250);

    // First-run page.
    EXPECT_EQ(VisibleMessage(window), L"This application will install TarnuDB v17.12.0.") << Narrow(installer.DumpText());
    auto edit = FindFirst(window, L"Edit");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->text, KnownFolder(FOLDERID_ProgramData) + L"\\TarnuDB");
    EXPECT_TRUE(edit->enabled);
    ASSERT_TRUE(FindVisible(window, L"Button", L"Install"));
    EXPECT_TRUE(FindVisible(window, L"Static", L"Data Directory"));
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page1-configuration.bmp"));

    // The two checks of the data directory.
    ExpectMessageBoxFor(installer, L"", L"Data directory must be specified.");
    ExpectMessageBoxFor(installer, L" \t ", L"Data directory must be specified.");
    ExpectMessageBoxFor(installer, L" C:\\TarnuDB", L"Data directory must be rooted as an absolute path.");
    ExpectMessageBoxFor(installer, L"db", L"Data directory must be rooted as an absolute path.");

    // A valid directory: the progress page with the engine's status texts.
    SetText(edit->hwnd, DataParent());
    Click(FindVisible(window, L"Button", L"Install")->hwnd);
    ASSERT_TRUE(WaitForText(window, L"Static", L"Installing MSVC runtime...", 30000)) << Narrow(installer.DumpText());
    EXPECT_FALSE(IsWindowVisible(edit->hwnd));
    auto bar = FindFirst(window, L"msctls_progress32");
    ASSERT_TRUE(bar) << Narrow(installer.DumpText());
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page2-progress.bmp"));

    // A close asked for during the run is refused.
    PostMessageW(window, WM_CLOSE, 0, 0);
    Sleep(500);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(installer.WaitForExit(0).has_value());

    // Completion.
    ASSERT_TRUE(WaitForText(window, L"Static", L"TarnuDB was installed successfully.", 120000))
        << Narrow(installer.DumpText());
    EXPECT_TRUE(FindVisible(window, L"Button", L"View Log"));
    auto exit = FindVisible(window, L"Button", L"Exit");
    ASSERT_TRUE(exit);
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page3-complete.bmp"));
    Click(exit->hwnd);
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
    EXPECT_EQ(fs::file_size(data + L"\\pg_hba.conf"), 148u);
    EXPECT_EQ(fs::file_size(DataParent() + L"\\pgpass.conf"), 64u);

    DWORD typeAfter = 0;
    auto pathAfter = RegString(HKEY_LOCAL_MACHINE, kEnvironmentKey, L"Path", &typeAfter);
    ASSERT_TRUE(pathAfter);
    EXPECT_NE(pathAfter->find(install), std::wstring::npos);
    if (pathBefore) {
        EXPECT_EQ(typeAfter, pathType);
    }
}

TEST_F(EndToEnd, SecondRunOffersReinstall) {
    Installer installer;
    ASSERT_TRUE(installer.Started());
    HWND window = installer.Window();
    EXPECT_EQ(VisibleMessage(window), L"This application will reinstall TarnuDB v17.12.0.") << Narrow(installer.DumpText());
    EXPECT_TRUE(FindVisible(window, L"Button", L"Reinstall"));
    auto edit = FindFirst(window, L"Edit");
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->text, DataParent());
    EXPECT_FALSE(edit->enabled);
    PostMessageW(window, WM_CLOSE, 0, 0);
    auto code = installer.WaitForExit(30000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0u);
}

TEST_F(EndToEnd, IncompatibleDatabaseHidesTheButton) {
    std::wstring pgVersion = DataParent() + L"\\Data\\PG_VERSION";
    ASSERT_TRUE(fs::exists(pgVersion));
    { std::ofstream(fs::path(pgVersion), std::ios::binary | std::ios::trunc) << "16\n"; }
    {
        Installer installer;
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

    Installer installer(L"TARNU_STANDIN_INITDB_FAIL=1");
    ASSERT_TRUE(installer.Started());
    HWND window = installer.Window();
    EXPECT_EQ(VisibleMessage(window), L"This application will reinstall TarnuDB v17.12.0.")
        << Narrow(installer.DumpText());
    auto edit = FindFirst(window, L"Edit");
    ASSERT_TRUE(edit);
    SetText(edit->hwnd, DataParent());
    auto button = FindVisible(window, L"Button", L"Reinstall");
    ASSERT_TRUE(button) << Narrow(installer.DumpText());
    Click(button->hwnd);
    ASSERT_TRUE(WaitForText(window, L"Static", L"An error occurred which prevented TarnuDB from installing.", 120000))
        << Narrow(installer.DumpText());

    auto viewLog = FindVisible(window, L"Button", L"View Log");
    ASSERT_TRUE(viewLog);
    Click(viewLog->hwnd);
    for (int i = 0; i < 150 && !fs::exists(recorded); ++i) Sleep(100);
    ASSERT_TRUE(fs::exists(recorded)) << "no program was started for the log";
    std::ifstream in{fs::path(recorded)};
    std::string opened;
    std::getline(in, opened);
    EXPECT_NE(opened.find("TarnuDBInstallLog_"), std::string::npos) << opened;

    Click(FindVisible(window, L"Button", L"Exit")->hwnd);
    EXPECT_EQ(installer.WaitForExit(30000).value_or(1234), 0u);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L"TarnuTestLog");
    RegDeleteTreeW(HKEY_CLASSES_ROOT, L".log");
}

}  // namespace

// The walk-through that scripts/run performs on a machine without a display: whatever the
// machine holds, take the offered action with the box's text and keep the three pages as
// screenshots. Not part of the suite, since it leaves an installation behind.
TEST(Walkthrough, DISABLED_OfferedActionWithScreenshots) {
    CreateDirectoryW(ScreenshotDir().c_str(), nullptr);
    Installer installer;
    ASSERT_TRUE(installer.Started());
    HWND window = installer.Window();
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page1-configuration.bmp"));
    std::optional<Control> action;
    for (const wchar_t* text : {L"Install", L"Upgrade", L"Reinstall", L"Downgrade"})
        if (!action) action = FindVisible(window, L"Button", text);
    ASSERT_TRUE(action) << "no action offered:\n" << Narrow(installer.DumpText());
    Click(action->hwnd);
    ASSERT_TRUE(WaitForText(window, L"Static", L"Installing TarnuDB...", 30000) ||
                FindFirst(window, L"msctls_progress32"))
        << Narrow(installer.DumpText());
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page2-progress.bmp"));
    bool done = false;
    for (int i = 0; i < 1200 && !done; ++i) {
        done = FindVisible(window, L"Static", L"TarnuDB was installed successfully.") ||
               FindVisible(window, L"Static", L"An error occurred which prevented TarnuDB from installing.");
        if (!done) Sleep(100);
    }
    ASSERT_TRUE(done) << Narrow(installer.DumpText());
    EXPECT_TRUE(SaveScreenshot(window, ScreenshotDir() + L"\\page3-complete.bmp"));
    Click(FindVisible(window, L"Button", L"Exit")->hwnd);
    EXPECT_EQ(installer.WaitForExit(30000).value_or(1234), 0u);
}
