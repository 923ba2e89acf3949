// The main window and its pages with real windows: texts, enabled states, positions, the
// install click's checks and hand-over, the status relay, the sweep, and "View Log".
#include "TarnuDBInstaller/FrontEnd.h"
#include "TarnuDBInstaller/MainWindow.h"

#include "async/errors.h"
#include "async/handles.h"
#include "async/threadpool.h"
#include "e2e/Ui.h"

#include <gtest/gtest.h>

#include <commctrl.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace Tarnu;
using namespace Tarnu::TarnuDB;
using namespace Tarnu::TarnuDB::Installer;
using namespace Quollkit;
using namespace Quollkit::Controls;

namespace {

// A failure that reaches the toolkit's reporter fails the test instead of opening a message box.
void FailOnUnhandledErrors() {
    // The reporter is a single process-wide setting. ReportedFailures replaces it for a while and
    // calls this function again from its destructor to put the failing reporter back.
    QuollWindow::SetUnhandledErrorReporter([](QuollWindow&, const std::wstring& description) {
        ADD_FAILURE() << "unhandled in the window: " << WideToUtf8(description);
    });
}

class ToolkitEnvironment : public testing::Environment {
public:
    // Runs once before any test, so common controls are registered and the default font exists
    // before the first window is created. The label font that the first page test compares against
    // is this default.
    void SetUp() override {
        NativeMethods::InitCommonControlsEx(nullptr);
        Font::Default(Font::Create(L"Segoe UI", 20, 400));
        FailOnUnhandledErrors();
    }
};
// The namespace-scope initialiser registers the environment before the tests run. gtest takes
// ownership of the object.
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

// Records what reaches the toolkit's reporter of unhandled failures while it lives.
class ReportedFailures {
public:
    // The lambda captures this, so the object has to outlive any report that reaches it. The mutex
    // guards both lists, and each getter returns a copy, so a test can read the lists while a
    // report is being added.
    ReportedFailures() {
        QuollWindow::SetUnhandledErrorReporter([this](QuollWindow& window, const std::wstring& description) {
            std::lock_guard lock(mutex_);
            descriptions_.push_back(description);
            windows_.push_back(&window);
        });
    }
    ~ReportedFailures() { FailOnUnhandledErrors(); }
    std::vector<std::wstring> Descriptions() {
        std::lock_guard lock(mutex_);
        return descriptions_;
    }
    std::vector<QuollWindow*> Windows() {
        std::lock_guard lock(mutex_);
        return windows_;
    }

private:
    std::mutex mutex_;
    std::vector<std::wstring> descriptions_;
    std::vector<QuollWindow*> windows_;
};

// Runs the window thread's messages until the condition holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 10000) {
    // Queued messages are drained before the condition is checked, so a condition that a queued
    // message brings about is seen in the same round. A timeout of 0 still gives one full round.
    // Between rounds the thread waits up to 10 ms, or less if input arrives.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (done()) return true;
        if (GetTickCount64() >= deadline) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
}

// The condition never holds, so this runs the window's messages for the whole time and then
// returns.
void PumpFor(DWORD ms) { PumpUntil([] { return false; }, ms); }

// The style bit alone: the top-level window may be hidden while a page is "visible".
bool HasVisibleStyle(HWND hwnd) { return (GetWindowLongW(hwnd, GWL_STYLE) & WS_VISIBLE) != 0; }

// Memberwise equality together with the stream operator lets gtest print both placements when a
// layout check fails.
struct Rect {
    int x, y, width, height;
    friend bool operator==(const Rect&, const Rect&) = default;
};
std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << "(" << r.x << ", " << r.y << ") " << r.width << " x " << r.height;
}
// Turns the toolkit's location and size into one comparable value, so that every layout check
// below is a single equality.
Rect Placement(const QuollNativeControl& control) {
    Point p = control.Location();
    Quollkit::Controls::Size s = control.Size();
    return {p.X, p.Y, s.Width, s.Height};
}

// Unlike the rules tests, the data path comes before the database version here, because most page
// tests pass a path.
std::shared_ptr<const DetectedInstallInfo> Info(std::optional<VersionValue> version,
                                                std::optional<std::wstring> dataPath = std::nullopt,
                                                std::optional<std::int32_t> databaseVersion = std::nullopt) {
    return std::make_shared<const DetectedInstallInfo>(version, std::nullopt, dataPath, std::nullopt,
                                                       databaseVersion);
}

// Every call returns the same shared record, so a test can compare the page's DetectedInfo with it
// by pointer.
DetectFunction Detects(std::shared_ptr<const DetectedInstallInfo> info) {
    return [info] { return info; };
}

// Passed where a test must never start an installation: if the coroutine runs at all, the test
// fails.
Async::Task<std::wstring> NeverInstall(InstallMan&) {
    ADD_FAILURE() << "the install sequence ran";
    co_return L"";
}

// Watches for message boxes of this process captioned "TarnuDB Installer", records each text
// once the box is shown and filled, and answers it with OK.
class MessageBoxWatcher {
public:
    // The thread starts in the initialiser list. thread_ is declared last, so every member that
    // Run touches already exists when Run starts.
    MessageBoxWatcher() : thread_([this] { Run(); }) {}
    // Run checks stop_ between its 20 ms sleeps, so the join waits at most about one round.
    ~MessageBoxWatcher() {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::wstring> Texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    // The owner window of each box, in the same order.
    std::vector<HWND> Owners() {
        std::lock_guard lock(mutex_);
        return owners_;
    }
    // Whether each box, in the same order, was of type MB_OK | MB_ICONERROR: one button, OK,
    // and the error icon.
    std::vector<bool> OkWithErrorIcon() {
        std::lock_guard lock(mutex_);
        return okWithErrorIcon_;
    }

private:
    // Each round looks once (timeout 0) for a box of this process and keeps only boxes captioned
    // with the installer's title. last_ keeps a box from being recorded twice while the posted OK
    // is still closing it. The text and the type are read before the answer is posted, because
    // answering ends the box. Posting rather than sending keeps this thread from blocking on the
    // box's thread.
    void Run() {
        while (!stop_) {
            HWND box = E2e::WaitForMessageBox(GetCurrentProcessId(), 0);
            if (box && box != last_ && E2e::WindowText(box) == kWindowTitle) {
                const std::wstring text = E2e::MessageBoxText(box);
                const bool okWithErrorIcon = IsOkWithErrorIcon(box);
                {
                    std::lock_guard lock(mutex_);
                    texts_.push_back(text);
                    owners_.push_back(GetWindow(box, GW_OWNER));
                    okWithErrorIcon_.push_back(okWithErrorIcon);
                }
                last_ = box;
                PostMessageW(box, WM_COMMAND, IDOK, 0);
            }
            Sleep(20);
        }
    }

    // The box's buttons and its icon: the icon control holds the system's shared error icon,
    // which is the same handle in every part of this process.
    static bool IsOkWithErrorIcon(HWND box) {
        // Walks only the box's direct children. If more than one visible icon static were present,
        // the last one seen would decide the result.
        HICON icon = nullptr;
        for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
            if (_wcsicmp(E2e::ClassOf(child).c_str(), L"Static") == 0 && IsWindowVisible(child) &&
                (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
                icon = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
        }
        // Both conditions must hold: exactly one OK button, and a shown icon that is the system
        // error icon. A box that has no icon control fails.
        return E2e::MessageBoxButtons(box) == static_cast<UINT>(MB_OK) && icon && icon == LoadIconW(nullptr, IDI_ERROR);
    }

    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::wstring> texts_;
    std::vector<HWND> owners_;
    std::vector<bool> okWithErrorIcon_;
    // Only the watcher thread reads or writes last_, so it needs no lock.
    HWND last_ = nullptr;
    std::thread thread_;
};

void Close(const std::shared_ptr<MainWindow>& window) {
    // Some tests have already destroyed the window, for example through Exit, so the handle is
    // checked first. WM_CLOSE is sent, so the close has finished when this returns.
    if (IsWindow(window->Handle())) window->SendMessage(WM_CLOSE, 0, 0);
}

}  // namespace

// Exercises a window that is created but never shown. The pages and controls exist from
// construction, and the config page is laid out at once.
TEST(MainWindowPages, NothingDetectedOffersAnInstallIntoProgramData) {
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), NeverInstall);
    EXPECT_EQ(window->Text(), L"TarnuDB Installer");
    // This is the outer window size. The page layout below is derived from the client area, which
    // is smaller.
    EXPECT_EQ(window->Size(), (Quollkit::Controls::Size{500, 250}));
    EXPECT_FALSE(window->IsInstalling);

    // The pages: children in this order, only the first one visible.
    ASSERT_EQ(window->Controls.size(), 3u);
    EXPECT_EQ(window->Controls[0], window->ConfigPage);
    EXPECT_EQ(window->Controls[1], window->ProgressPage);
    EXPECT_EQ(window->Controls[2], window->CompletePage);
    EXPECT_TRUE(HasVisibleStyle(window->ConfigPage->Handle()));
    EXPECT_FALSE(HasVisibleStyle(window->ProgressPage->Handle()));
    EXPECT_FALSE(HasVisibleStyle(window->CompletePage->Handle()));
    EXPECT_EQ(GetParent(window->ConfigPage->Handle()), window->Handle());

    auto& page = *window->ConfigPage;
    EXPECT_EQ(page.MessageLabel->Text(), L"This application will install TarnuDB v17.12.0.");
    EXPECT_EQ(page.InstallButton->Text(), L"Install");
    EXPECT_TRUE(HasVisibleStyle(page.InstallButton->Handle()));
    EXPECT_EQ(page.DataDirectoryLabel->Text(), L"Data Directory");
    ASSERT_TRUE(page.DataDirectoryLabel->TextColor.has_value());
    EXPECT_EQ(*page.DataDirectoryLabel->TextColor, 0x008B0000u);
    // With nothing detected, the box offers the ProgramData folder joined with "TarnuDB", and it
    // stays editable.
    EXPECT_EQ(page.DataDirectoryBox->Text(),
              JoinPath(KnownFolderOrEnvironment(FOLDERID_ProgramData, L"ProgramData"), L"TarnuDB"));
    EXPECT_TRUE(page.DataDirectoryBox->Enabled());
    ASSERT_TRUE(page.DetectedInfo);
    EXPECT_FALSE(page.DetectedInfo->Version.has_value());

    // The box has its own 18-pixel font; every other control the default one.
    HFONT boxFont = reinterpret_cast<HFONT>(page.DataDirectoryBox->SendMessage(WM_GETFONT, 0, 0));
    HFONT labelFont = reinterpret_cast<HFONT>(page.MessageLabel->SendMessage(WM_GETFONT, 0, 0));
    EXPECT_EQ(boxFont, page.DataDirectoryFont->Handle());
    EXPECT_EQ(labelFont, Font::Default()->Handle());
    LOGFONTW logFont{};
    ASSERT_GT(GetObjectW(page.DataDirectoryFont->Handle(), sizeof(logFont), &logFont), 0);
    EXPECT_EQ(logFont.lfHeight, 18);
    EXPECT_EQ(logFont.lfWeight, 400);
    EXPECT_STREQ(logFont.lfFaceName, L"Segoe UI");

    // Layout: the page fills the client area less 5 on every side.
    Quollkit::Controls::Size client = window->ClientSize();
    // Worked example: a client area of 480 x 200 gives w = 470 and h = 190. The label is then 320
    // wide, the box starts at x = 170, and the button is 270 wide at y = 160, with 100 pixels on
    // each side of it.
    const int w = client.Width - 10, h = client.Height - 10;
    EXPECT_EQ(Placement(page), (Rect{5, 5, w, h}));
    EXPECT_EQ(page.ClientSize(), (Quollkit::Controls::Size{w, h}));
    EXPECT_EQ(Placement(*page.MessageLabel), (Rect{0, 0, w, 50}));
    EXPECT_EQ(Placement(*page.DataDirectoryLabel), (Rect{0, 50, w - 150, 20}));
    EXPECT_EQ(Placement(*page.DataDirectoryBox), (Rect{w - 300, 50, 300, 25}));
    EXPECT_EQ(Placement(*page.InstallButton), (Rect{100, h - 30, w - 200, 30}));
    Close(window);
}

TEST(MainWindowPages, ConfigPageWordsWhatWasDetected) {
    struct Case {
        std::shared_ptr<const DetectedInstallInfo> info;
        const wchar_t* box;
        bool boxEnabled;
        const wchar_t* message;
        const wchar_t* button;
        bool buttonVisible;
    };
    // Every case detects a data path, and in every case the box is disabled and shows that path
    // with a final "Data" dropped. "C:\\data" becomes "C:\\", while "D:\\Db\\Data\\" stays as it
    // is.
    const Case cases[] = {
        {Info(VersionValue{17, 12, 0, 1}, L"D:\\Db\\Data", 17), L"D:\\Db", false,
         L"This application will reinstall TarnuDB v17.12.0.", L"Reinstall", true},
        {Info(VersionValue{17, 11, 2, 0}, L"C:\\data"), L"C:\\", false,
         L"This application will upgrade TarnuDB v17.11.2 to v17.12.0.", L"Upgrade", true},
        {Info(VersionValue{17, 12, 0, 5}, L"D:\\pgdata", 17), L"D:\\pgdata", false,
         L"This application will downgrade TarnuDB v17.12.0 to v17.12.0.", L"Downgrade", true},
        // An installed version with two components is written as it is, and the page is built.
        {Info(VersionValue{17, 12, -1, -1}, L"D:\\Db//Data"), L"D:\\Db", false,
         L"This application will upgrade TarnuDB v17.12 to v17.12.0.", L"Upgrade", true},
        {Info(VersionValue{17, 11, 2, 0}, L"D:\\Db\\Data\\", 16), L"D:\\Db\\Data\\", false,
         L"Cannot install because the currently installed database version (16) is not compatible.", L"Upgrade",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.message));
        auto window = QuollWindow::Create<MainWindow>(Detects(c.info), NeverInstall);
        auto& page = *window->ConfigPage;
        EXPECT_EQ(page.DataDirectoryBox->Text(), c.box);
        EXPECT_EQ(page.DataDirectoryBox->Enabled(), c.boxEnabled);
        EXPECT_EQ(page.MessageLabel->Text(), c.message);
        EXPECT_EQ(page.InstallButton->Text(), c.button);
        EXPECT_EQ(HasVisibleStyle(page.InstallButton->Handle()), c.buttonVisible);
        // The page keeps the very record the detect function returned, not a copy.
        EXPECT_EQ(page.DetectedInfo, c.info);
        Close(window);
    }
}

// The detect function runs during construction, and its exception leaves Create unchanged instead
// of producing a window.
TEST(MainWindowPages, DetectionFailureReachesTheConstructor) {
    DetectFunction failing = []() -> std::shared_ptr<const DetectedInstallInfo> { throw Win32Error(ERROR_ACCESS_DENIED); };
    EXPECT_THROW(QuollWindow::Create<MainWindow>(failing, NeverInstall), Win32Error);
}

// Until a page is anchored, its controls keep their starting placements, and both progress
// controls overlap at (5, 5). ApplyAnchor with Fill and the window's margins then does what the
// hand-over does: it stacks the status and the bar, and puts View Log and Exit in the bottom
// corners under a message that takes all but 100 pixels of the height.
TEST(MainWindowPages, ProgressAndCompletionPagesBeforeAndAfterPlacement) {
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), NeverInstall);
    auto& progress = *window->ProgressPage;
    auto& complete = *window->CompletePage;
    EXPECT_EQ(progress.StatusLabel->Text(), L"Installing TarnuDB...");
    EXPECT_EQ(Placement(*progress.StatusLabel), (Rect{5, 5, 100, 20}));
    EXPECT_EQ(Placement(*progress.ActivityBar), (Rect{5, 5, 100, 20}));
    EXPECT_EQ(complete.MessageLabel->Text(), L"");
    EXPECT_EQ(complete.ViewLogButton->Text(), L"View Log");
    EXPECT_EQ(complete.ExitButton->Text(), L"Exit");
    EXPECT_FALSE(complete.LogFilePath.has_value());
    EXPECT_EQ(Placement(*complete.MessageLabel), (Rect{0, 0, 100, 50}));
    EXPECT_EQ(Placement(*complete.ViewLogButton), (Rect{0, 50, 80, 30}));
    EXPECT_EQ(Placement(*complete.ExitButton), (Rect{0, 100, 80, 30}));

    Quollkit::Controls::Size client = window->ClientSize();
    const int w = client.Width - 10, h = client.Height - 10;
    progress.ApplyAnchor(Anchor::Fill, MainWindow::PageMargins);
    EXPECT_EQ(Placement(progress), (Rect{5, 5, w, h}));
    EXPECT_EQ(Placement(*progress.StatusLabel), (Rect{0, 0, w, 20}));
    EXPECT_EQ(Placement(*progress.ActivityBar), (Rect{0, 25, w, 20}));

    complete.ApplyAnchor(Anchor::Fill, MainWindow::PageMargins);
    EXPECT_EQ(Placement(complete), (Rect{5, 5, w, h}));
    EXPECT_EQ(Placement(*complete.MessageLabel), (Rect{0, 0, w, h - 100}));
    EXPECT_EQ(Placement(*complete.ViewLogButton), (Rect{0, h - 30, 80, 30}));
    EXPECT_EQ(Placement(*complete.ExitButton), (Rect{w - 80, h - 30, 80, 30}));
    Close(window);
}

// Each case uses a fresh watcher, which answers the box with OK. If the click shows the box
// modally, the sent click returns only once the watcher has closed it. Blank text is refused
// before the root check runs. " C:\\TarnuDB" is refused as unrooted because the root check sees
// the leading blank.
TEST(MainWindowInstallClick, BlankOrUnrootedDirectoriesAreRefusedWithTheirMessages) {
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), NeverInstall);
    auto& page = *window->ConfigPage;
    struct Case { const wchar_t* text; const wchar_t* message; };
    const Case cases[] = {
        {L"", L"Data directory must be specified."},
        {L" \t ", L"Data directory must be specified."},
        {L" C:\\TarnuDB", L"Data directory must be rooted as an absolute path."},
        {L"db", L"Data directory must be rooted as an absolute path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(WideToUtf8(c.text));
        MessageBoxWatcher watcher;
        page.DataDirectoryBox->Text(std::wstring(c.text));
        page.InstallButton->SendMessage(BM_CLICK, 0, 0);
        ASSERT_TRUE(PumpUntil([&] { return !watcher.Texts().empty(); }, 5000));
        EXPECT_EQ(watcher.Texts().front(), c.message);
        EXPECT_EQ(watcher.Texts().size(), 1u);
        // Owned by the main window, which it disables while it is open.
        EXPECT_EQ(watcher.Owners().front(), window->Handle());
        EXPECT_TRUE(watcher.OkWithErrorIcon().front());
        // Nothing changed: still configuring.
        EXPECT_FALSE(window->IsInstalling);
        EXPECT_TRUE(HasVisibleStyle(page.Handle()));
        EXPECT_FALSE(HasVisibleStyle(window->ProgressPage->Handle()));
    }
    Close(window);
    // With no run in progress, WM_CLOSE destroys the window.
    EXPECT_FALSE(IsWindow(window->Handle()));
}

namespace {

// Plays the install sequence: raises a status text, waits for the test's gate, records what
// it was given and where it ran, and ends with the success the test chose.
struct FakeEngine {
    // Manual-reset and initially closed. A test that sets the gate before clicking lets the run
    // pass straight through; otherwise the run waits until the test opens it.
    UniqueHandle gate{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // runs and threadId are written on the run's thread and read on the test's thread, hence
    // atomic. The test reads the strings only after the first status text has reached the label,
    // and the engine raises that status after writing them.
    std::atomic<int> runs{0};
    std::atomic<DWORD> threadId{0};
    bool succeed = true;
    InstallMan* run = nullptr;
    std::wstring installPath, dataPath, serviceAccount;
    std::shared_ptr<const DetectedInstallInfo> detectedInfo;
};

// The test checks that this runs on a thread other than the window's. The gate is awaited for up
// to 20 seconds. If the wait times out, the failure is recorded, but the run still finishes with
// the chosen result. Success is set before the last status text, so the completion page can read
// it.
Async::Task<std::wstring> FakeInstallAsync(FakeEngine* engine, InstallMan* run) {
    engine->runs++;
    engine->threadId = GetCurrentThreadId();
    engine->run = run;
    engine->installPath = run->InstallPath;
    engine->dataPath = run->DataPath;
    engine->serviceAccount = run->ServiceAccount;
    engine->detectedInfo = run->DetectedInfo;
    run->SetStatus(L"Extracting files...");
    Async::WaitForHandle gate(engine->gate.get(), {}, 20000);
    bool opened = co_await gate;
    EXPECT_TRUE(opened);
    run->Success = engine->succeed;
    run->SetStatus(L"Finishing...");
    co_return L"done";
}

// Captures the engine by reference. Each test declares its engine before its window, so the
// window, and the run it holds, is destroyed first.
InstallFunction Fake(FakeEngine& engine) {
    return [&engine](InstallMan& run) { return FakeInstallAsync(&engine, &run); };
}

}  // namespace

TEST(MainWindowInstallClick, OneRunFromClickToCompletionPage) {
    FakeEngine engine;
    auto info = Info(std::nullopt);
    // The number of posted window actions alive before the window exists, so the test can check
    // afterwards that every action the run posted was released.
    const std::size_t handlesBefore = QuollWindow::LiveInvokeHandles();
    auto window = QuollWindow::Create<MainWindow>(Detects(info), Fake(engine));
    window->Show();
    const DWORD windowThread = GetCurrentThreadId();

    // Trailing white space is trimmed; the rooted check passes on the untrimmed text.
    window->ConfigPage->DataDirectoryBox->Text(std::wstring(L"C:\\TarnuDB Test \t"));
    window->ConfigPage->InstallButton->SendMessage(BM_CLICK, 0, 0);
    // A sent click switches the pages before it returns, so the page state can be checked without
    // pumping.
    EXPECT_TRUE(window->IsInstalling);
    EXPECT_FALSE(HasVisibleStyle(window->ConfigPage->Handle()));
    EXPECT_TRUE(HasVisibleStyle(window->ProgressPage->Handle()));
    Quollkit::Controls::Size client = window->ClientSize();
    EXPECT_EQ(Placement(*window->ProgressPage), (Rect{5, 5, client.Width - 10, client.Height - 10}));

    // The engine runs on a pool thread; its status text reaches the label.
    ASSERT_TRUE(PumpUntil([&] { return window->ProgressPage->StatusLabel->Text() == L"Extracting files..."; }));
    EXPECT_EQ(engine.runs.load(), 1);
    EXPECT_NE(engine.threadId.load(), windowThread);
    EXPECT_EQ(engine.installPath, JoinPath(KnownFolderOrEnvironment(FOLDERID_ProgramFiles, L"ProgramFiles"), L"TarnuDB"));
    // Trimming turns "C:\\TarnuDB Test \t" into "C:\\TarnuDB Test", and joining with Data then
    // adds one backslash.
    EXPECT_EQ(engine.dataPath, L"C:\\TarnuDB Test\\Data");
    // The run defaults to the network service account and carries no password.
    EXPECT_EQ(engine.serviceAccount, L"NT AUTHORITY\\Network Service");
    EXPECT_EQ(engine.detectedInfo, info);
    EXPECT_FALSE(engine.run->ServicePassword.has_value());

    // Closing is refused while the run lasts; the window stays responsive.
    window->SendMessage(WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(window->Handle()));
    EXPECT_TRUE(window->IsInstalling);

    // Opening the gate lets the engine finish. The hand-over to the completion page is posted to
    // the window thread, so it happens only while PumpUntil dispatches messages.
    SetEvent(engine.gate.get());
    ASSERT_TRUE(PumpUntil([&] { return HasVisibleStyle(window->CompletePage->Handle()) && !window->IsInstalling; }));
    EXPECT_FALSE(HasVisibleStyle(window->ProgressPage->Handle()));
    EXPECT_FALSE(HasVisibleStyle(window->ConfigPage->Handle()));
    // The end of the run cancels the progress sweep.
    EXPECT_TRUE(window->ProgressPage->ProgressCancellation.IsCancellationRequested());
    // The last status text was shown before the hand-over.
    EXPECT_EQ(window->ProgressPage->StatusLabel->Text(), L"Finishing...");
    auto& complete = *window->CompletePage;
    EXPECT_EQ(complete.MessageLabel->Text(), L"TarnuDB was installed successfully.");
    ASSERT_TRUE(complete.LogFilePath.has_value());
    // Only the log file name's prefix is fixed; the rest is not checked.
    EXPECT_NE(complete.LogFilePath->find(L"TarnuDBInstallLog_"), std::wstring::npos);
    const int w = client.Width - 10, h = client.Height - 10;
    EXPECT_EQ(Placement(complete), (Rect{5, 5, w, h}));
    EXPECT_EQ(Placement(*complete.ExitButton), (Rect{w - 80, h - 30, 80, 30}));
    // Every posted status text, bar position and the hand-over has run and been released (the
    // default bound only stops a hang).
    EXPECT_TRUE(PumpUntil([&] { return QuollWindow::LiveInvokeHandles() == handlesBefore; }))
        << QuollWindow::LiveInvokeHandles() - handlesBefore << " posted actions left";

    // "Exit" closes the window.
    complete.ExitButton->SendMessage(BM_CLICK, 0, 0);
    // Exit on the completion page destroys the window before the sent click returns.
    EXPECT_FALSE(IsWindow(window->Handle()));
    EXPECT_EQ(engine.runs.load(), 1);
}

TEST(MainWindowInstallClick, FailedRunShowsTheFailureText) {
    FakeEngine engine;
    engine.succeed = false;
    // The gate opens before the click, so the run goes straight to its failing end.
    SetEvent(engine.gate.get());
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt, L"D:\\Db\\Data", 17)), Fake(engine));
    // The box is disabled for a detected directory, and its text is used all the same.
    window->ConfigPage->InstallButton->SendMessage(BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return HasVisibleStyle(window->CompletePage->Handle()) && !window->IsInstalling; }));
    // The disabled box shows "D:\\Db" for the detected "D:\\Db\\Data". Joining it with "Data"
    // gives the same path back.
    EXPECT_EQ(engine.dataPath, L"D:\\Db\\Data");
    EXPECT_EQ(window->CompletePage->MessageLabel->Text(), L"An error occurred which prevented TarnuDB from installing.");
    Close(window);
    EXPECT_FALSE(IsWindow(window->Handle()));
}

namespace {
// Switches to a pool thread before throwing, so the failure ends the asynchronous run rather than
// the click handler.
Async::Task<std::wstring> ThrowingInstallAsync(InstallMan*) {
    co_await Async::SwitchToThreadPool();
    throw InvalidOperationError(L"broken");
}
}  // namespace

TEST(MainWindowInstallClick, AnInstallOperationThatFailsStillEndsOnTheFailureText) {
    ReportedFailures reported;
    auto window = QuollWindow::Create<MainWindow>(
        Detects(Info(std::nullopt)), [](InstallMan& run) { return ThrowingInstallAsync(&run); });
    window->ConfigPage->DataDirectoryBox->Text(std::wstring(L"C:\\x"));
    window->ConfigPage->InstallButton->SendMessage(BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return HasVisibleStyle(window->CompletePage->Handle()) && !window->IsInstalling; }));
    EXPECT_EQ(window->CompletePage->MessageLabel->Text(), L"An error occurred which prevented TarnuDB from installing.");
    EXPECT_TRUE(window->ProgressPage->ProgressCancellation.IsCancellationRequested());
    // The failure that ended the click's operation is not lost: it reaches the reporter, once,
    // against the main window.
    ASSERT_TRUE(PumpUntil([&] { return !reported.Descriptions().empty(); }, 5000));
    // Gives a second report time to arrive before the test counts exactly one.
    PumpFor(200);
    ASSERT_EQ(reported.Descriptions().size(), 1u);
    EXPECT_NE(reported.Descriptions()[0].find(L"broken"), std::wstring::npos) << WideToUtf8(reported.Descriptions()[0]);
    EXPECT_EQ(reported.Windows()[0], window.get());
    Close(window);
}

TEST(MainWindowInstallClick, AStatusTextThatCannotBeShownReachesTheReporter) {
    ReportedFailures reported;
    FakeEngine engine;
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), Fake(engine));
    window->ConfigPage->DataDirectoryBox->Text(std::wstring(L"C:\\x"));
    window->ConfigPage->InstallButton->SendMessage(BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return window->ProgressPage->StatusLabel->Text() == L"Extracting files..."; }));
    EXPECT_TRUE(reported.Descriptions().empty());

    // Without the progress page's window the next status text cannot be posted to it.
    DestroyWindow(window->ProgressPage->Handle());
    SetEvent(engine.gate.get());
    ASSERT_TRUE(PumpUntil([&] { return HasVisibleStyle(window->CompletePage->Handle()) && !window->IsInstalling; }));
    ASSERT_TRUE(PumpUntil([&] { return !reported.Descriptions().empty(); }, 5000));
    PumpFor(200);
    ASSERT_EQ(reported.Descriptions().size(), 1u);
    EXPECT_NE(reported.Descriptions()[0].find(L"ObjectDisposedError"), std::wstring::npos)
        << WideToUtf8(reported.Descriptions()[0]);
    EXPECT_EQ(reported.Windows()[0], window.get());
    // The run itself went on to its end.
    EXPECT_EQ(window->CompletePage->MessageLabel->Text(), L"TarnuDB was installed successfully.");
    Close(window);
}

TEST(MainWindowInstallClick, AClickDuringOrAfterTheRunStartsNoOtherRun) {
    FakeEngine engine;
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), Fake(engine));
    window->Show();
    auto& page = *window->ConfigPage;
    page.DataDirectoryBox->Text(std::wstring(L"C:\\TarnuDB"));
    page.InstallButton->SendMessage(BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return window->ProgressPage->StatusLabel->Text() == L"Extracting files..."; }));

    // Any validation box opened during these clicks would be recorded. The empty text would raise
    // one if the click were checked, so an empty record shows that the clicks were ignored.
    MessageBoxWatcher watcher;
    // Clicks the now hidden button with this text in the box, and lets the window work.
    auto clickWith = [&](const wchar_t* text) {
        page.DataDirectoryBox->Text(std::wstring(text));
        page.InstallButton->SendMessage(BM_CLICK, 0, 0);
        PumpFor(300);
    };
    // A click sent to the button, one queued behind it, and one whose text would fail the
    // check: none of them does anything while the run lasts.
    PostMessageW(page.InstallButton->Handle(), BM_CLICK, 0, 0);
    clickWith(L"C:\\TarnuDB");
    clickWith(L"");
    EXPECT_EQ(engine.runs.load(), 1);
    EXPECT_TRUE(window->IsInstalling);
    EXPECT_TRUE(HasVisibleStyle(window->ProgressPage->Handle()));

    // Nor after it: one program run performs at most one installation.
    SetEvent(engine.gate.get());
    ASSERT_TRUE(PumpUntil([&] { return HasVisibleStyle(window->CompletePage->Handle()) && !window->IsInstalling; }));
    // After the run the button is still ignored: at most one installation happens per program run.
    clickWith(L"C:\\TarnuDB");
    EXPECT_EQ(engine.runs.load(), 1);
    EXPECT_FALSE(window->IsInstalling);
    EXPECT_TRUE(HasVisibleStyle(window->CompletePage->Handle()));
    EXPECT_FALSE(HasVisibleStyle(window->ProgressPage->Handle()));
    EXPECT_TRUE(watcher.Texts().empty()) << WideToUtf8(watcher.Texts().front());
    Close(window);
}

TEST(MainWindowInstallClick, MinimisedThroughTheHandOverTheCompletionPageIsPlacedOnRestore) {
    FakeEngine engine;
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), Fake(engine));
    window->Show();
    const Quollkit::Controls::Size client = window->ClientSize();
    window->ConfigPage->DataDirectoryBox->Text(std::wstring(L"C:\\TarnuDB"));
    window->ConfigPage->InstallButton->SendMessage(BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return window->ProgressPage->StatusLabel->Text() == L"Extracting files..."; }));

    // The window is minimised while the run is held at the gate, so the hand-over happens while
    // there is no client area to lay the completion page out in.
    ShowWindow(window->Handle(), SW_MINIMIZE);
    ASSERT_TRUE(PumpUntil([&] { return IsIconic(window->Handle()) != FALSE; }, 5000));
    // A minimised window has no client area to lay a page out in.
    EXPECT_EQ(window->ClientSize(), (Quollkit::Controls::Size{0, 0}));
    SetEvent(engine.gate.get());
    ASSERT_TRUE(PumpUntil([&] { return HasVisibleStyle(window->CompletePage->Handle()) && !window->IsInstalling; }));

    ShowWindow(window->Handle(), SW_RESTORE);
    ASSERT_TRUE(PumpUntil([&] { return IsIconic(window->Handle()) == FALSE; }, 5000));
    // Lets the restore's sizing messages run before the client size and placements are checked.
    PumpFor(100);
    ASSERT_EQ(window->ClientSize(), client);
    auto& complete = *window->CompletePage;
    const int w = client.Width - 10, h = client.Height - 10;
    EXPECT_EQ(Placement(complete), (Rect{5, 5, w, h}));
    EXPECT_EQ(complete.MessageLabel->Text(), L"TarnuDB was installed successfully.");
    EXPECT_EQ(Placement(*complete.MessageLabel), (Rect{0, 0, w, h - 100}));
    EXPECT_EQ(Placement(*complete.ViewLogButton), (Rect{0, h - 30, 80, 30}));
    EXPECT_EQ(Placement(*complete.ExitButton), (Rect{w - 80, h - 30, 80, 30}));
    // What is drawn there is the Exit button.
    RECT exit = complete.ExitButton->GetWindowRectangle();
    // Hit-testing the centre of the Exit button's screen rectangle checks that the button is what
    // is actually on top at that point, not merely placed there.
    EXPECT_EQ(WindowFromPoint(POINT{(exit.left + exit.right) / 2, (exit.top + exit.bottom) / 2}),
              complete.ExitButton->Handle());
    Close(window);
}

namespace {

// 200 characters, a rooted directory that ends in neither a separator nor a blank.
std::wstring LongDirectory() {
    // "C:\\TarnuDB" has 10 characters. Each "\\Folder i" adds 9 for i below 10 and 10 for i from
    // 10 to 19, so the text reaches exactly 200 and ends in "Folder 19". The resize and the
    // last-character patch only matter if that sum changes; they keep trimming and joining from
    // altering the text beyond adding "\\Data".
    std::wstring directory = L"C:\\TarnuDB";
    for (int i = 0; directory.size() < 200; ++i) directory += L"\\Folder " + std::to_wstring(i);
    directory.resize(200);
    if (directory.back() == L'\\' || directory.back() == L' ') directory.back() = L'x';
    return directory;
}

void TypeInto(EditBox& box, const std::wstring& text) {
    // Replaces the whole text as an undoable edit through the edit control's input path. The
    // control's text limit applies on this path, as it does to pasting, and it would cut a long
    // text short.
    box.SendMessage(EM_SETSEL, 0, -1);
    box.SendMessage(EM_REPLACESEL, TRUE, reinterpret_cast<LPARAM>(text.c_str()));
}

void PasteInto(EditBox& box, const std::wstring& text) {
    ASSERT_TRUE(OpenClipboard(box.Handle()));
    EmptyClipboard();
    // Size includes the terminating null. After a successful SetClipboardData the clipboard owns
    // the memory, so it is freed only when that call fails.
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    ASSERT_NE(memory, nullptr);
    memcpy(GlobalLock(memory), text.c_str(), (text.size() + 1) * sizeof(wchar_t));
    GlobalUnlock(memory);
    if (!SetClipboardData(CF_UNICODETEXT, memory)) GlobalFree(memory);
    // The clipboard is closed before the paste, so the edit control can open it to read the text.
    CloseClipboard();
    box.SendMessage(EM_SETSEL, 0, -1);
    box.SendMessage(WM_PASTE, 0, 0);
}

}  // namespace

TEST(MainWindowInstallClick, ALongDirectoryTypedOrPastedReachesTheRunWhole) {
    const std::wstring directory = LongDirectory();
    ASSERT_EQ(directory.size(), 200u);
    struct Case {
        const char* how;
        void (*enter)(EditBox&, const std::wstring&);
    };
    const Case cases[] = {{"typed", TypeInto}, {"pasted", PasteInto}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        FakeEngine engine;
        // Each case gets its own engine with its gate already open, so the run completes without
        // the test's help.
        SetEvent(engine.gate.get());
        auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), Fake(engine));
        window->Show();
        auto& box = *window->ConfigPage->DataDirectoryBox;
        c.enter(box, directory);
        EXPECT_EQ(box.Text(), directory);
        window->ConfigPage->InstallButton->SendMessage(BM_CLICK, 0, 0);
        ASSERT_TRUE(PumpUntil([&] { return HasVisibleStyle(window->CompletePage->Handle()) && !window->IsInstalling; }));
        EXPECT_EQ(engine.runs.load(), 1);
        EXPECT_EQ(engine.dataPath, directory + L"\\Data");
        Close(window);
    }
}

namespace {
// A global, because a subclass procedure cannot capture state. It is set only while the sweep test
// records.
std::vector<int>* g_barValues = nullptr;
// Records every position set on the bar, then passes the message on so the bar still draws it.
LRESULT CALLBACK RecordBarValues(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
    if (message == PBM_SETPOS && g_barValues) g_barValues->push_back(static_cast<int>(wParam));
    return DefSubclassProc(hwnd, message, wParam, lParam);
}
}  // namespace

TEST(ProgressSweep, ShowsZeroToHundredInStepsOfTwoThenStartsOverAndStopsWhenCancelled) {
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), NeverInstall);
    auto& progress = *window->ProgressPage;
    std::vector<int> values;
    g_barValues = &values;
    ASSERT_TRUE(SetWindowSubclass(progress.ActivityBar->Handle(), RecordBarValues, 1, 0));

    // The running sweep holds the page; it lets go when it ends.
    const long holdersBefore = window->ProgressPage.use_count();
    // A sweep is 0, 2, ..., 100, which is 51 positions. Indexes 51 and 52 must read 0 and 2 again,
    // which shows that the sweep starts over after 100. While it runs, the sweep holds one extra
    // reference to the page.
    progress.StartProgress();
    // 51 positions a sweep, each followed by a 50 ms pause.
    ASSERT_TRUE(PumpUntil([&] { return values.size() >= 53; }, 20000)) << values.size();
    // Position i of the run expected here is (i mod 51) x 2; index 50 is 100 and index 51 is 0.
    for (int i = 0; i < 53; ++i) EXPECT_EQ(values[i], (i % 51) * 2) << "position " << i;
    EXPECT_EQ(window->ProgressPage.use_count(), holdersBefore + 1);

    progress.ProgressCancellation.Cancel();
    const std::size_t atCancel = values.size();
    ASSERT_TRUE(PumpUntil([&] { return window->ProgressPage.use_count() == holdersBefore; }))
        << "the sweep still runs after the cancel";
    // Ended, and it waits for each value to be shown: nothing more can come. At most the value
    // already on its way at the cancel was shown after it.
    EXPECT_LE(values.size(), atCancel + 1);

    RemoveWindowSubclass(progress.ActivityBar->Handle(), RecordBarValues, 1);
    g_barValues = nullptr;
    Close(window);
}

TEST(CompletionPage, ViewLogDoesNothingBeforeTheResultAndReportsAShellFailure) {
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), NeverInstall);
    auto& complete = *window->CompletePage;
    {
        MessageBoxWatcher watcher;
        complete.ViewLogButton->SendMessage(BM_CLICK, 0, 0);
        PumpFor(300);
        EXPECT_TRUE(watcher.Texts().empty());
    }

    // A run whose log file was never created.
    InstallMan run;
    run.LogFilePath = L"C:\\no such folder\\TarnuDBInstallLog_20260101000000.log";
    // The run's Success is left unset and the failure text appears, so a fresh InstallMan counts
    // as failed.
    complete.SetResult(run);
    EXPECT_EQ(complete.LogFilePath, run.LogFilePath);
    EXPECT_EQ(complete.MessageLabel->Text(), L"An error occurred which prevented TarnuDB from installing.");
    const DWORD error = InstallCompletePage::OpenWithShell(run.LogFilePath);
    EXPECT_NE(error, 0u);
    {
        MessageBoxWatcher watcher;
        complete.ViewLogButton->SendMessage(BM_CLICK, 0, 0);
        ASSERT_TRUE(PumpUntil([&] { return !watcher.Texts().empty(); }, 5000));
        const std::wstring text = watcher.Texts().front();
        // The box text starts with the system message for the shell's error and names the log
        // path.
        EXPECT_EQ(text.rfind(Win32Error::SystemMessage(error), 0), 0u) << WideToUtf8(text);
        EXPECT_NE(text.find(run.LogFilePath), std::wstring::npos);
    }
    Close(window);
}

TEST(CompletionPage, ExitRaisesExitClickedOncePerClickWithThePageAsSender) {
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), NeverInstall);
    auto& complete = *window->CompletePage;
    // A test's own subscriber comes after the window's, which closes the window on the first
    // click; so count on a page whose window keeps running.
    std::vector<const QuollNativeControl*> senders;
    InstallCompletePage* page = &complete;
    // While IsInstalling is true, the window refuses to close, so the window's own Exit handler
    // leaves it open and both clicks reach this subscriber.
    window->IsInstalling = true;  // keeps the window open while we click
    complete.ExitClicked += [&](QuollNativeControl& sender, const EventArgs&) { senders.push_back(&sender); };
    complete.ExitButton->SendMessage(BM_CLICK, 0, 0);
    complete.ExitButton->SendMessage(BM_CLICK, 0, 0);
    ASSERT_EQ(senders.size(), 2u);
    EXPECT_EQ(senders[0], page);
    EXPECT_TRUE(IsWindow(window->Handle()));
    window->IsInstalling = false;
    // With the flag cleared, the same click's close goes through.
    complete.ExitButton->SendMessage(BM_CLICK, 0, 0);
    EXPECT_FALSE(IsWindow(window->Handle()));
}

namespace {

std::wstring SelfDirectory() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

// The sharing flags allow the file to be read while another process still has it open for writing.
// At most 4094 bytes are read, and a file that cannot be opened reads as empty. The trailing byte
// count is divided by two, so an odd count drops its last byte.
std::wstring ReadWideFile(const std::wstring& path) {
    UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return {};
    wchar_t buffer[4096] = {};
    DWORD read = 0;
    ReadFile(file.get(), buffer, sizeof(buffer) - sizeof(wchar_t), &read, nullptr);
    return std::wstring(buffer, read / sizeof(wchar_t));
}

// Associates .log with the probe program for the length of a test.
class LogAssociation {
public:
    LogAssociation() {
        // The command quotes both the probe path and "%1", so paths containing spaces arrive as
        // one argument.
        const std::wstring command = L"\"" + SelfDirectory() + L"frontend_log_viewer.exe\" \"%1\"";
        const wchar_t progId[] = L"TarnuFrontEndTestLog";
        // sizeof(progId) includes the terminating null, as the registry expects for REG_SZ. Both
        // writes must succeed for Ok to be true.
        ok_ = RegSetKeyValueW(HKEY_CLASSES_ROOT, L".log", nullptr, REG_SZ, progId, sizeof(progId)) == ERROR_SUCCESS &&
              RegSetKeyValueW(HKEY_CLASSES_ROOT, L"TarnuFrontEndTestLog\\shell\\open\\command", nullptr, REG_SZ,
                              command.c_str(), static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t))) ==
                  ERROR_SUCCESS;
    }
    ~LogAssociation() {
        // Both trees are removed whether or not the constructor's writes succeeded.
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L".log");
        RegDeleteTreeW(HKEY_CLASSES_ROOT, L"TarnuFrontEndTestLog");
    }
    bool Ok() const { return ok_; }

private:
    bool ok_ = false;
};

}  // namespace

// Where the .log probe puts its records: one file per start.
std::wstring ProbeRecordFolder() {
    // The same folder the log probe writes into, with a trailing separator so that file names can
    // be appended to it directly.
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    return std::wstring(temp, n) + L"frontend-log-viewer-opened\\";
}

// What the .log probe recorded, one path per start, in no particular order.
std::vector<std::wstring> ProbeRecords() {
    // Each .txt file becomes one entry, in whatever order the directory listing gives. A missing
    // folder gives no records.
    std::vector<std::wstring> records;
    const std::wstring folder = ProbeRecordFolder();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"*.txt").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return records;
    do records.push_back(ReadWideFile(folder + data.cFileName));
    while (FindNextFileW(find, &data));
    FindClose(find);
    return records;
}

void ClearProbeRecords() {
    // Only .txt records are deleted; the folder itself stays.
    const std::wstring folder = ProbeRecordFolder();
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"*.txt").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do DeleteFileW((folder + data.cFileName).c_str());
    while (FindNextFileW(find, &data));
    FindClose(find);
}

// Puts each text on its own indented line for failure messages.
std::string Joined(const std::vector<std::wstring>& texts) {
    std::string joined;
    for (const auto& t : texts) joined += "\n  " + WideToUtf8(t);
    return joined;
}

TEST(CompletionPage, ViewLogOpensTheRunsLogWithItsAssociatedProgramOnEveryClick) {
    // Records from earlier runs are cleared first so that they cannot satisfy the comparison.
    ClearProbeRecords();
    LogAssociation association;
    ASSERT_TRUE(association.Ok());

    InstallMan run;
    run.Success = true;
    {
        // Creates an empty file at the run's default log path, so the shell has an existing file
        // to open.
        UniqueFile log(CreateFileW(run.LogFilePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
        ASSERT_TRUE(log) << WideToUtf8(run.LogFilePath);
    }
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), NeverInstall);
    auto& complete = *window->CompletePage;
    complete.SetResult(run);
    EXPECT_EQ(complete.MessageLabel->Text(), L"TarnuDB was installed successfully.");

    MessageBoxWatcher watcher;
    // Two quick clicks: the second probe starts while the first may still be writing.
    complete.ViewLogButton->SendMessage(BM_CLICK, 0, 0);
    complete.ViewLogButton->SendMessage(BM_CLICK, 0, 0);
    // Both entries are the same path, so the comparison does not depend on the order of the
    // records.
    const std::vector<std::wstring> expected{run.LogFilePath, run.LogFilePath};
    EXPECT_TRUE(PumpUntil([&] { return ProbeRecords() == expected; }, 60000))
        << "recorded:" << Joined(ProbeRecords());
    // The shell started both probes: the page had nothing to report.
    EXPECT_TRUE(watcher.Texts().empty()) << "message boxes:" << Joined(watcher.Texts());
    Close(window);
    DeleteFileW(run.LogFilePath.c_str());
    ClearProbeRecords();
}

// A run that found no temporary folder has an empty log path: there is no log to open, so
// "View Log" does nothing, as before the result, rather than hand the shell an empty name.
TEST(CompletionPage, ViewLogDoesNothingAfterARunWithoutALogPath) {
    InstallMan run;
    // An empty path leaves the page with no LogFilePath at all, so View Log behaves as it does
    // before any result.
    run.LogFilePath.clear();
    auto window = QuollWindow::Create<MainWindow>(Detects(Info(std::nullopt)), NeverInstall);
    auto& complete = *window->CompletePage;
    complete.SetResult(run);
    EXPECT_EQ(complete.MessageLabel->Text(), L"An error occurred which prevented TarnuDB from installing.");
    EXPECT_FALSE(complete.LogFilePath.has_value()) << "\"" << WideToUtf8(complete.LogFilePath.value_or(L"")) << "\"";

    MessageBoxWatcher watcher;
    complete.ViewLogButton->SendMessage(BM_CLICK, 0, 0);
    PumpFor(300);
    EXPECT_TRUE(watcher.Texts().empty()) << "message boxes:" << Joined(watcher.Texts());
    Close(window);
}

// Many probes at once, as many quick clicks would start: each one's record arrives whole.
TEST(CompletionPage, LogProbesStartedTogetherEachRecordTheirPath) {
    ClearProbeRecords();
    const std::wstring probe = SelfDirectory() + L"frontend_log_viewer.exe";
    std::vector<UniqueHandle> processes;
    std::vector<std::wstring> expected;
    // Eight probes start back to back, each given a different path, so every record can be matched
    // to the probe that wrote it.
    for (int i = 0; i < 8; ++i) {
        const std::wstring path = L"C:\\logs\\run " + std::to_wstring(i) + L".log";
        std::wstring commandLine = L"\"" + probe + L"\" \"" + path + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        // CreateProcessW may write into the command line, so it gets the string's writable buffer.
        ASSERT_TRUE(CreateProcessW(probe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                   &si, &pi));
        CloseHandle(pi.hThread);
        processes.emplace_back(pi.hProcess);
        expected.push_back(path);
    }
    for (auto& process : processes) {
        ASSERT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
        DWORD code = 1;
        GetExitCodeProcess(process.get(), &code);
        // An exit code of 0 means the probe wrote its whole record.
        EXPECT_EQ(code, 0u);
    }
    std::vector<std::wstring> records = ProbeRecords();
    // Records come in no particular order, so both lists are sorted before they are compared.
    std::sort(records.begin(), records.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(records, expected) << "recorded:" << Joined(records);
    ClearProbeRecords();
}
