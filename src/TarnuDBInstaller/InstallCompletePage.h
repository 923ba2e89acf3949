// The third page: the result of the run, "View Log" and "Exit".
#pragma once

#include "window-toolkit/Quollkit.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

namespace Tarnu::TarnuDB::Installer {

class InstallMan;

class InstallCompletePage : public Quollkit::Controls::UserControl {
public:
    static constexpr const wchar_t* SuccessText = L"TarnuDB was installed successfully.";
    static constexpr const wchar_t* FailureText = L"An error occurred which prevented TarnuDB from installing.";

    InstallCompletePage(CreateKey key, Quollkit::QuollWindow* parent);

    std::shared_ptr<Quollkit::Controls::Label> MessageLabel;
    std::shared_ptr<Quollkit::Controls::Button> ViewLogButton;
    std::shared_ptr<Quollkit::Controls::Button> ExitButton;
    // The run's log; none until SetResult, and none for a run without a log path.
    std::optional<std::wstring> LogFilePath;
    // Raised with (this page, the click's event data) when "Exit" is clicked.
    Quollkit::HandlerList<Quollkit::Controls::QuollNativeControl&, const Quollkit::EventArgs&> ExitClicked;

    void InitializeComponent();
    void ApplyAnchor(Quollkit::Controls::Anchor anchor, Quollkit::Controls::Margins margins) override;
    // Takes the finished run: its log path and the text for its success.
    void SetResult(const InstallMan& run);

    // Opens the file with the shell's default action for its type, from a thread in a
    // single-threaded apartment that the caller waits for. 0 when the shell opened it, else
    // the error code the shell reported. The process handle, if any, is closed at once.
    static DWORD OpenWithShell(const std::wstring& path);

    std::wstring ToString() const override { return L"Tarnu.TarnuDB.Installer.InstallCompletePage"; }

private:
    void ViewLogButton_Click(Quollkit::Controls::QuollNativeControl& sender, const Quollkit::EventArgs& e);
    void ExitButton_Click(Quollkit::Controls::QuollNativeControl& sender, const Quollkit::EventArgs& e);
};

}  // namespace Tarnu::TarnuDB::Installer
