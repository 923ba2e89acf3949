#include "MainWindow.h"

#include "FrontEnd.h"

#include "async/errors.h"
#include "async/threadpool.h"

#include <exception>
#include <utility>

namespace Tarnu::TarnuDB::Installer {

using namespace Quollkit;
using namespace Quollkit::Controls;

MainWindow::MainWindow(CreateKey key, DetectFunction detect, InstallFunction install)
    : QuollWindow(key, nullptr, false), install_(std::move(install)) {
    Text(std::wstring(kWindowTitle));
    Size(WindowSize);

    ConfigPage = QuollWindow::Create<InstallConfigPage>(this);
    ProgressPage = QuollWindow::Create<InstallInProgressPage>(this);
    NativeMethods::ShowWindow(ProgressPage->Handle(), SW_HIDE);
    CompletePage = QuollWindow::Create<InstallCompletePage>(this);
    NativeMethods::ShowWindow(CompletePage->Handle(), SW_HIDE);
    Controls.push_back(ConfigPage);
    Controls.push_back(ProgressPage);
    Controls.push_back(CompletePage);

    ConfigPage->InitializeComponent(detect);
    ProgressPage->InitializeComponent();
    CompletePage->InitializeComponent();
    // The hidden pages are placed when they are shown.
    ConfigPage->ApplyAnchor(Anchor::Fill, PageMargins);

    ConfigPage->InstallClicked += [this](QuollNativeControl& sender, const EventArgs& e) {
        InstallButton_Click(sender, e);
    };
    CompletePage->ExitClicked += [this](QuollNativeControl& sender, const EventArgs& e) {
        CompletePage_ExitClicked(sender, e);
    };
}

void MainWindow::OnClosing(ClosingEventArgs& e) {
    e.Cancel = IsInstalling;
    QuollWindow::OnClosing(e);
}

void MainWindow::CompletePage_ExitClicked(QuollNativeControl&, const EventArgs&) { SendMessage(WM_CLOSE, 0, 0); }

void MainWindow::InstallButton_Click(QuollNativeControl&, const EventArgs&) {
    // The click returns at the operation's first wait; nobody waits for the rest, so a failure
    // that ends it goes to the reporter.
    Async::Task<void> click = InstallButtonClickAsync();
    Async::Task<void> watched =
        ReportFailureAsync(std::move(click), std::static_pointer_cast<MainWindow>(shared_from_this()));
}

Async::Task<void> MainWindow::InstallButtonClickAsync() {
    // A click queued behind the first one, or sent to the hidden button, finds a run under way
    // or over: one program run performs at most one installation.
    if (IsInstalling || runStarted_) co_return;

    // The window object stays alive for the whole run.
    auto self = std::static_pointer_cast<MainWindow>(shared_from_this());

    std::wstring text = ConfigPage->DataDirectoryBox->Text();
    if (IsBlank(text)) {
        ShowError(kDataDirectoryMissingText);
        co_return;
    }
    if (!IsRootedDataDirectory(text)) {
        ShowError(kDataDirectoryNotRootedText);
        co_return;
    }

    runStarted_ = true;
    IsInstalling = true;
    std::shared_ptr<InstallMan> run;
    bool installEnded = false;
    // The first failure that ends the operation; reported once the window is out of the run.
    std::exception_ptr failure;
    try {
        NativeMethods::ShowWindow(ConfigPage->Handle(), SW_HIDE);
        NativeMethods::ShowWindow(ProgressPage->Handle(), SW_SHOWNORMAL);
        PlacePage(*ProgressPage);
        ProgressPage->StartProgress();

        run = std::make_shared<InstallMan>();
        run->InstallPath =
            JoinPath(KnownFolderOrEnvironment(FOLDERID_ProgramFiles, L"ProgramFiles"), kProductFolderName);
        run->DataPath = JoinPath(TrimWhiteSpace(text), kDataFolderName);
        run->ServiceAccount = kServiceAccount;
        run->DetectedInfo = ConfigPage->DetectedInfo;
        run->SetStatusMessage.Subscribe([this](InstallMan& sender, const SetStatusMessageEventArgs& e) {
            InstallMan_SetStatusMessage(sender, e);
        });

        // From here on the operation continues on the thread that finished the run.
        Async::Task<std::wstring> installing = RunInstallOnThreadPoolAsync(install_, run);
        std::wstring discarded = co_await std::move(installing);
        installEnded = true;

        Async::Task<void> handOver = InvokeAsync([this, run] { ShowCompletionPage(*run); });
        co_await std::move(handOver);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!installEnded) {
        // The install operation failed instead of reporting through its success flag: show the
        // failure rather than leave the progress page sweeping.
        try {
            if (!run) run = std::make_shared<InstallMan>();
            run->Success = false;
            Async::Task<void> handOver = InvokeAsync([this, run] { ShowCompletionPage(*run); });
            co_await std::move(handOver);
        } catch (...) {
        }
    }
    IsInstalling = false;
    if (failure) std::rethrow_exception(failure);
}

Async::Task<std::wstring> MainWindow::RunInstallOnThreadPoolAsync(InstallFunction install,
                                                                  std::shared_ptr<InstallMan> run) {
    Async::SwitchToThreadPool toPool;
    co_await toPool;
    Async::Task<std::wstring> sequence = install(*run);
    std::wstring result = co_await std::move(sequence);
    co_return result;
}

void MainWindow::InstallMan_SetStatusMessage(InstallMan&, const SetStatusMessageEventArgs& e) {
    // Posted without waiting: the engine goes on at once, and the texts arrive in order.
    std::wstring message = e.Message();
    Async::Task<void> posted = ProgressPage->InvokeAsync([this, message] { SetStatusText(message); });
    Async::Task<void> watched =
        ReportFailureAsync(std::move(posted), std::static_pointer_cast<MainWindow>(shared_from_this()));
}

void MainWindow::SetStatusText(const std::wstring& message) { ProgressPage->StatusLabel->Text(message); }

void MainWindow::ShowCompletionPage(const InstallMan& run) {
    ProgressPage->ProgressCancellation.Cancel();
    NativeMethods::ShowWindow(ProgressPage->Handle(), SW_HIDE);
    CompletePage->SetResult(run);
    NativeMethods::ShowWindow(CompletePage->Handle(), SW_SHOWNORMAL);
    PlacePage(*CompletePage);
}

void MainWindow::PlacePage(QuollNativeControl& page) {
    page.ApplyAnchor(Anchor::Fill, PageMargins);
    // A minimised window's client area is empty: the page got no room, so it is placed again
    // when the window has its size back.
    Quollkit::Controls::Size client = ClientSize();
    pageAwaitingRestore_ = client.Width <= 0 || client.Height <= 0 ? &page : nullptr;
}

LRESULT MainWindow::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_SIZE && wParam != SIZE_MINIMIZED && pageAwaitingRestore_)
        PlacePage(*std::exchange(pageAwaitingRestore_, nullptr));
    return QuollWindow::WndProc(message, wParam, lParam);
}

void MainWindow::ShowError(const wchar_t* text) {
    NativeMethods::MessageBoxW(Handle(), text, kWindowTitle, MB_OK | MB_ICONERROR);
}

Async::Task<void> MainWindow::ReportFailureAsync(Async::Task<void> operation, std::shared_ptr<MainWindow> window) {
    std::exception_ptr failure;
    try {
        co_await std::move(operation);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) window->ReportUnhandledFailure(failure);
}

void MainWindow::ReportUnhandledFailure(std::exception_ptr failure) noexcept {
    try {
        // Rethrown by a posted action on the window thread, the failure reaches the window
        // procedure and its reporter the way a failing click handler's does.
        if (PostAction([failure] { std::rethrow_exception(failure); })) return;
        // The window is gone: nothing is left to report to but the debugger.
        NativeMethods::OutputDebugStringW(
            (L"An unexpected error occurred in the installer:\r\n" + DescribeException(failure) + L"\r\n").c_str());
    } catch (...) {
        NativeMethods::OutputDebugStringW(L"An unexpected error occurred in the installer, and reporting it failed.\r\n");
    }
}

}  // namespace Tarnu::TarnuDB::Installer
