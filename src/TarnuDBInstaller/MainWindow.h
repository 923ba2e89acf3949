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
    // True while a run is under way; read by OnClosing on the window thread.
    bool IsInstalling = false;

    void OnClosing(Quollkit::ClosingEventArgs& e) override;

    std::wstring ToString() const override { return L"Tarnu.TarnuDB.Installer.MainWindow"; }

private:
    // The install click as an operation of its own: the click returns at its first wait.
    Async::Task<void> InstallButtonClickAsync();
    void InstallButton_Click(Quollkit::Controls::QuollNativeControl& sender, const Quollkit::EventArgs& e);
    void CompletePage_ExitClicked(Quollkit::Controls::QuollNativeControl& sender, const Quollkit::EventArgs& e);
    void InstallMan_SetStatusMessage(InstallMan& sender, const SetStatusMessageEventArgs& e);
    void SetStatusText(const std::wstring& message);
    void ShowCompletionPage(const InstallMan& run);
    // Shows an error box owned by this window.
    void ShowError(const wchar_t* text);

    static Async::Task<std::wstring> RunInstallOnThreadPoolAsync(InstallFunction install,
                                                                 std::shared_ptr<InstallMan> run);

    InstallFunction install_;
};

}  // namespace Tarnu::TarnuDB::Installer
