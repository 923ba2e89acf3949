// The installer's one window: hosts the three pages, turns the install click into one run of
// the engine on the thread pool, relays its status texts, hands the result to the completion
// page, and refuses to close while a run is under way.
#pragma once

#include "InstallCompletePage.h"
#include "InstallConfigPage.h"
#include "InstallInProgressPage.h"
#include "InstallMan.h"

#include "async/task.h"
#include "window-toolkit/Quollkit.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace Tarnu::TarnuDB::Installer {

// Runs the install sequence of one run; InstallMan::InstallAsync in the installer.
using InstallFunction = std::function<Async::Task<std::wstring>(InstallMan& run)>;

class MainWindow : public Quollkit::QuollWindow {
public:
    static constexpr Quollkit::Controls::Size WindowSize{500, 250};
    static constexpr Quollkit::Controls::Margins PageMargins{5, 5, 5, 5};

    // The installer's window, bound to the real detection and install sequence.
    explicit MainWindow(CreateKey key);
    // The same window with the detection and the install sequence given.
    MainWindow(CreateKey key, DetectFunction detect, InstallFunction install);

    std::shared_ptr<InstallConfigPage> ConfigPage;
    std::shared_ptr<InstallInProgressPage> ProgressPage;
    std::shared_ptr<InstallCompletePage> CompletePage;
    // True while a run is under way. Set on the window thread; cleared where the run's
    // operation ends, which may be a thread-pool thread.
    std::atomic<bool> IsInstalling{false};

    void OnClosing(Quollkit::ClosingEventArgs& e) override;

    std::wstring ToString() const override { return L"Tarnu.TarnuDB.Installer.MainWindow"; }

protected:
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // The install click as an operation of its own: the click returns at its first wait.
    Async::Task<void> InstallButtonClickAsync();
    void InstallButton_Click(Quollkit::Controls::QuollNativeControl& sender, const Quollkit::EventArgs& e);
    void CompletePage_ExitClicked(Quollkit::Controls::QuollNativeControl& sender, const Quollkit::EventArgs& e);
    void InstallMan_SetStatusMessage(InstallMan& sender, const SetStatusMessageEventArgs& e);
    void SetStatusText(const std::wstring& message);
    void ShowCompletionPage(const InstallMan& run);
    // Places a page in the client area; when the window is minimised (no client area), places
    // it again once the window is restored.
    void PlacePage(Quollkit::Controls::QuollNativeControl& page);
    // Shows an error box owned by this window.
    void ShowError(const wchar_t* text);
    // Hands a failure that nobody waits for to the toolkit's reporter of unhandled failures.
    void ReportUnhandledFailure(std::exception_ptr failure) noexcept;

    static Async::Task<std::wstring> RunInstallOnThreadPoolAsync(InstallFunction install,
                                                                 std::shared_ptr<InstallMan> run);
    // Waits for an operation that nobody else waits for and reports its failure, if any.
    static Async::Task<void> ReportFailureAsync(Async::Task<void> operation, std::shared_ptr<MainWindow> window);

    InstallFunction install_;
    // Set when a click starts the run; one program run performs at most one installation.
    bool runStarted_ = false;
    // The page placed while the window was minimised, to be placed again on restore.
    Quollkit::Controls::QuollNativeControl* pageAwaitingRestore_ = nullptr;
};

}  // namespace Tarnu::TarnuDB::Installer
