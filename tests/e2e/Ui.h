// A small Win32 driver for the installer's window: finds it, reads its controls, types into
// the box, clicks buttons and answers message boxes, the way a person would.
#pragma once

#include <windows.h>

#include "async/handles.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace E2e {

struct Control {
    HWND hwnd = nullptr;
    std::wstring className;
    std::wstring text;
    bool visible = false;
    bool enabled = false;
    RECT rect{};  // in screen coordinates
};

std::wstring WindowText(HWND hwnd);
std::wstring ClassOf(HWND hwnd);
// Every descendant of the window, in Z order; none for no window.
std::vector<Control> Descendants(HWND root);
std::wstring Dump(HWND root);

// The installer's main window of the given process: class "QuollWindow", top-level, visible.
HWND WaitForMainWindow(DWORD processId, DWORD timeoutMs);
// The message boxes (#32770) that the process has now, shown or not. Taken before an action,
// they are what a wait for the box that the action opens leaves out.
std::set<HWND> MessageBoxesOf(DWORD processId);
// A message box (#32770) of the process that is not one of `before`, once it is shown: Wine
// creates the box before it fills and shows it, so one counts only when visible, with its text
// and a known set of buttons. Looks once for a timeout of 0.
HWND WaitForMessageBox(DWORD processId, DWORD timeoutMs, const std::set<HWND>& before = {});
bool IsShownMessageBox(HWND box);
std::wstring MessageBoxText(HWND box);
// The button part of the box's type (MB_OK, MB_OKCANCEL, ...) from its visible buttons; none
// when they match no type.
std::optional<UINT> MessageBoxButtons(HWND box);
void DismissMessageBox(HWND box);
// The type the box was shown with, read from what it shows: its buttons (MB_OK, MB_OKCANCEL,
// MB_YESNO, ...) and its icon (MB_ICONERROR, MB_ICONWARNING, MB_ICONINFORMATION,
// MB_ICONQUESTION, or none), the icon told apart by comparing the pixels on the screen with
// the system's icons. Reads them once the box has painted (WaitUntilPainted), and again until
// they show the expected type, for up to the time given; then the last reading: std::nullopt
// when the box never painted, or when the buttons or the icon matched no type.
std::optional<UINT> MessageBoxType(HWND box, UINT expected, DWORD timeoutMs = 30000);

std::optional<Control> FindVisible(HWND root, const std::wstring& className, const std::wstring& text);
std::optional<Control> FindFirst(HWND root, const std::wstring& className, bool visibleOnly = true);
// What a lookup that found nothing reports: what was looked for, then the window's text dump.
std::wstring LookupFailure(HWND root, const std::wstring& className, const std::wstring& text);
// The visible control of the class with this text (or the first visible one of the class), or
// a failure that names it and holds the window's text dump:
//   ASSERT_TRUE(Found(window, L"Button", L"Exit", &exit)).
testing::AssertionResult Found(HWND root, const std::wstring& className, const std::wstring& text, Control* out);
testing::AssertionResult FoundFirst(HWND root, const std::wstring& className, Control* out);
// Waits until a visible control of the class shows exactly this text.
bool WaitForText(HWND root, const std::wstring& className, const std::wstring& text, DWORD timeoutMs);

void SetText(HWND control, const std::wstring& text);
// Posts the click, so a message box opened by the click does not block us.
void Click(HWND button);

// Waits until the window and every control in it have painted what they show: nothing of them
// is left to repaint, and the window's thread has come back to its message loop since.
bool WaitUntilPainted(HWND window, DWORD timeoutMs);
// Writes a 24-bit BMP of the window's screen area.
bool SaveScreenshot(HWND hwnd, const std::wstring& path);

// ---- suites whose tests build on each other --------------------------------------------------

// For a suite whose tests each run on the machine state that the tests above it leave, so that
// the suite runs whole and in its written order: succeeds when every test of the running
// suite written above the running test has already run. A run filtered to a part of the suite
// (--gtest_filter) or shuffled (--gtest_shuffle) fails here, saying so, instead of failing
// later on a machine it was not written for. Call it first in the fixture's SetUp.
testing::AssertionResult RunsAfterTheTestsAboveIt();

// ---- the installer process and the machine it changes --------------------------------------

// The folder of the running test program, with its trailing backslash.
std::wstring SelfDir();
// A known folder's path; empty when the system has none.
std::wstring KnownFolder(const GUID& id);
// Where the installer puts TarnuDB: the Program Files folder and "TarnuDB".
std::wstring InstallDir();

// The service VAVOZIRIZO as the service manager reports it.
struct ServiceState {
    bool exists = false;
    DWORD state = 0;
    std::wstring binaryPath;
    std::wstring account;
};
ServiceState QueryService();

// The configuration page's message: its first visible static that starts with "This
// application" or "Cannot install"; empty when there is none.
std::wstring VisibleMessage(HWND window);

// A running TarnuDBInstaller.exe, the one beside the test program, waited for until its main
// window shows; ended when the object goes, should it still run then.
class InstallerProcess {
public:
    // The child gets the test's environment plus the extra variables (NAME=value each).
    explicit InstallerProcess(const std::vector<std::wstring>& extraEnvironment = {});
    ~InstallerProcess();
    InstallerProcess(const InstallerProcess&) = delete;
    InstallerProcess& operator=(const InstallerProcess&) = delete;

    bool Started() const { return started_ && window_ != nullptr; }
    HWND Window() const { return window_; }
    DWORD Id() const { return id_; }
    // The exit code, or none when it is still running after the wait.
    std::optional<DWORD> WaitForExit(DWORD timeoutMs);
    std::wstring DumpText() const { return Dump(window_); }

private:
    bool started_ = false;
    Tarnu::UniqueHandle process_;
    DWORD id_ = 0;
    HWND window_ = nullptr;
};

}  // namespace E2e
