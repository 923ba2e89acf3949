/*
 * Shows the outcome of a finished install run and offers to open the run's log or to exit.
 * SetResult must come after InitializeComponent, because it writes into MessageLabel without a
 * check. It also keeps the run's log path, which ViewLogButton_Click later passes to
 * OpenWithShell. If the shell fails, an error box shows the system message and the log's path.
 * Exit is only forwarded to whoever subscribed to ExitClicked.
 */
#include "InstallCompletePage.h"

#include "FrontEnd.h"
#include "InstallMan.h"

#include "async/errors.h"

#include <objbase.h>
#include <shellapi.h>

#include <thread>

namespace Tarnu::TarnuDB::Installer {

using namespace Quollkit;
using namespace Quollkit::Controls;

InstallCompletePage::InstallCompletePage(CreateKey key, QuollWindow* parent) : UserControl(key, parent) {}

void InstallCompletePage::InitializeComponent() {
    MessageLabel = CreateControl<Label>({{0, 0}, {100, 50}});

    ViewLogButton = CreateControl<Button>({{0, 50}, {80, 30}});
    ViewLogButton->Text(std::wstring(L"View Log"));
    // The lambda keeps a raw this, not a shared pointer, so the Click list adds no owner of the
    // page.
    ViewLogButton->Click += [this](QuollNativeControl& sender, const EventArgs& e) { ViewLogButton_Click(sender, e); };

    ExitButton = CreateControl<Button>({{0, 100}, {80, 30}});
    ExitButton->Text(std::wstring(L"Exit"));
    ExitButton->Click += [this](QuollNativeControl& sender, const EventArgs& e) { ExitButton_Click(sender, e); };
}

void InstallCompletePage::ApplyAnchor(Anchor anchor, Margins margins) {
    QuollNativeControl::ApplyAnchor(anchor, margins);
    // The label fills the page apart from its 100 margin, and the two buttons are pinned to the
    // bottom corners, left and right.
    if (MessageLabel) MessageLabel->ApplyAnchor(Anchor::Fill, {0, 0, 0, 100});
    if (ViewLogButton) ViewLogButton->ApplyAnchor(Anchor::Left | Anchor::Bottom, {0, 0, 0, 0});
    if (ExitButton) ExitButton->ApplyAnchor(Anchor::Right | Anchor::Bottom, {0, 0, 0, 0});
}

void InstallCompletePage::SetResult(const InstallMan& run) {
    // A run that found no temporary folder has an empty path: it has no log.
    LogFilePath = run.LogFilePath.empty() ? std::nullopt : std::optional<std::wstring>(run.LogFilePath);
    // Precondition: InitializeComponent has run, since MessageLabel is dereferenced here without a
    // null check.
    MessageLabel->Text(std::wstring(run.Success ? SuccessText : FailureText));
}

DWORD InstallCompletePage::OpenWithShell(const std::wstring& path) {
    // Written only by the worker thread; the join below makes the write visible before it is
    // returned.
    DWORD error = ERROR_SUCCESS;
    // The window thread is in the multithreaded apartment; the shell wants a single-threaded one.
    std::thread shellThread([&path, &error]() noexcept {
        HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof(info);
        // NOCLOSEPROCESS hands back any process handle, which is closed below. DDEWAIT lets the
        // call finish before the thread ends. NO_UI stops the shell from showing its own error
        // dialog, so the caller reports the error.
        info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_DDEWAIT | SEE_MASK_FLAG_NO_UI;
        info.hwnd = nullptr;
        info.lpVerb = nullptr;
        info.lpFile = path.c_str();
        info.lpParameters = nullptr;
        info.lpDirectory = nullptr;
        info.nShow = SW_SHOWNORMAL;
        if (!ShellExecuteExW(&info)) {
            error = GetLastError();
            // A failure with no recorded code becomes ERROR_NO_ASSOCIATION, so the caller never
            // reads it as success.
            if (error == ERROR_SUCCESS) error = ERROR_NO_ASSOCIATION;
        }
        if (info.hProcess) CloseHandle(info.hProcess);
        // Uninitialize only after a successful CoInitializeEx, where S_OK and S_FALSE both count,
        // so each successful call is paired.
        if (SUCCEEDED(com)) CoUninitialize();
    });
    // The join blocks the caller until the shell returns, which is why path and error can be
    // captured by reference.
    shellThread.join();
    return error;
}

void InstallCompletePage::ViewLogButton_Click(QuollNativeControl&, const EventArgs&) {
    // Without a log path there is nothing to open, and the click does nothing.
    if (!LogFilePath) return;
    DWORD error = OpenWithShell(*LogFilePath);
    if (error == ERROR_SUCCESS) return;
    // Tell the user why, and where the log is.
    std::wstring text = Win32Error::SystemMessage(error) + L"\r\n\r\n" + *LogFilePath;
    // The error box is owned by the parent window when there is one, otherwise by the page itself.
    HWND owner = Parent() ? Parent()->Handle() : Handle();
    NativeMethods::MessageBoxW(owner, text.c_str(), kWindowTitle, MB_OK | MB_ICONERROR);
}

// The page closes nothing itself; ExitClicked's subscribers decide what Exit does.
void InstallCompletePage::ExitButton_Click(QuollNativeControl&, const EventArgs& e) { ExitClicked.Raise(*this, e); }

}  // namespace Tarnu::TarnuDB::Installer
