// A window with every control kind, in the installer's default font ("Segoe UI", 20, 400), for
// a screenshot. Arguments: the file to create once the window is shown and painted, and how
// long to stay open (milliseconds) before closing itself.
#include "async/threadpool.h"
#include "window-toolkit/Quollkit.h"

#include <windows.h>

#include <cstdlib>
#include <string>

using namespace Quollkit;
using namespace Quollkit::Controls;
using Tarnu::Async::Task;

namespace {

// Runs beside the modal loop: each InvokeAsync hands its lambda to the window thread, so creating
// the ready file and sending WM_CLOSE happen there, while this coroutine only waits between the
// steps.
Task<void> SignalThenClose(QuollWindow* window, std::wstring readyFile, DWORD closeAfterMs) {
    co_await Tarnu::Async::Delay(1500);
    // Painted by now: tell the script, from the window thread.
    Task<void> announce = window->InvokeAsync([readyFile] {
        // The existence of the empty file is the signal; nothing is written into it.
        HANDLE file = CreateFileW(readyFile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    });
    co_await std::move(announce);
    co_await Tarnu::Async::Delay(closeAfterMs);
    Task<void> close = window->InvokeAsync([window] { window->SendMessage(WM_CLOSE, 0, 0); });
    co_await std::move(close);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // A missing first argument leaves readyFile empty, which skips the signal and the timed close
    // below, so only the Exit button ends the program.
    std::wstring readyFile = __argc > 1 ? __wargv[1] : L"";
    // _wtoi gives 0 for text that is not a number, which closes the window right after the signal;
    // without the argument the window stays 60000 ms.
    DWORD closeAfterMs = __argc > 2 ? static_cast<DWORD>(_wtoi(__wargv[2])) : 60000;

    NativeMethods::InitCommonControlsEx(nullptr);
    // Set before any control is created, so every control below gets this font.
    Font::Default(Font::Create(L"Segoe UI", 20, 400));

    auto window = QuollWindow::Create<QuollWindow>(nullptr, false);
    window->Text(L"Quollkit sample");
    window->Size(Size{500, 250});
    auto page = QuollWindow::Create<UserControl>(window.get());
    window->Controls.push_back(page);
    // The page fills the whole client area with zero margins, and the controls are placed on it.
    page->ApplyAnchor(Anchor::Fill, Margins{});

    auto title = page->CreateControl<Label>(ControlInitOptions{{5, 5}, {470, 25}});
    title->Text(L"Label: Segoe UI 20/400");
    auto warning = page->CreateControl<Label>(ControlInitOptions{{5, 32}, {470, 25}});
    warning->Text(L"Label with a red text colour");
    warning->TextColor = RGB(200, 0, 0);
    auto edit = page->CreateControl<EditBox>(ControlInitOptions{{5, 62}, {300, 25}});
    edit->Text(L"C:\\TarnuDB\\Data");
    auto disabledEdit = page->CreateControl<EditBox>(ControlInitOptions{{5, 92}, {300, 25}});
    disabledEdit->Text(L"Disabled edit box");
    disabledEdit->Enabled(false);
    auto progress = page->CreateControl<ProgressBar>(ControlInitOptions{{5, 125}, {470, 20}});
    progress->Value(60);
    auto button = page->CreateControl<Button>(ControlInitOptions{{0, 0}, {100, 30}});
    button->Text(L"Exit");
    // Margins run left, top, right, bottom: the button keeps 10 pixels from the page's right and
    // bottom edges.
    button->ApplyAnchor(Anchor::Right | Anchor::Bottom, Margins{0, 0, 10, 10});
    button->Click += [window](QuollNativeControl&, const EventArgs&) { window->SendMessage(WM_CLOSE, 0, 0); };

    window->CenterToScreen();
    // Declared outside the if so the coroutine's task lives until ShowDialog returns.
    Task<void> lifetime;
    if (!readyFile.empty()) lifetime = SignalThenClose(window.get(), readyFile, closeAfterMs);
    // Blocks in the modal loop until the window closes, by the button or by SignalThenClose.
    window->ShowDialog();
    return 0;
}
