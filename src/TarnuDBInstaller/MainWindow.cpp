#include "MainWindow.h"

#include "FrontEnd.h"

#include "async/threadpool.h"

#include <exception>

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
    // The click returns at the operation's first wait; nobody waits for the rest.
    Async::Task<void> click = InstallButtonClickAsync();
}

Async::Task<void> MainWindow::InstallButtonClickAsync() {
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

    IsInstalling = true;
    std::shared_ptr<InstallMan> run;
    bool installEnded = false;
    try {
        NativeMethods::ShowWindow(ConfigPage->Handle(), SW_HIDE);
        NativeMethods::ShowWindow(ProgressPage->Handle(), SW_SHOWNORMAL);
        ProgressPage->ApplyAnchor(Anchor::Fill, PageMargins);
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
        // Only the hand-over can fail here, when the window is gone; see below for the rest.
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
}

void MainWindow::SetStatusText(const std::wstring& message) { ProgressPage->StatusLabel->Text(message); }

void MainWindow::ShowCompletionPage(const InstallMan& run) {
    ProgressPage->ProgressCancellation.Cancel();
    NativeMethods::ShowWindow(ProgressPage->Handle(), SW_HIDE);
    CompletePage->SetResult(run);
    NativeMethods::ShowWindow(CompletePage->Handle(), SW_SHOWNORMAL);
    CompletePage->ApplyAnchor(Anchor::Fill, PageMargins);
}

void MainWindow::ShowError(const wchar_t* text) {
    NativeMethods::MessageBoxW(Handle(), text, kWindowTitle, MB_OK | MB_ICONERROR);
}

}  // namespace Tarnu::TarnuDB::Installer
