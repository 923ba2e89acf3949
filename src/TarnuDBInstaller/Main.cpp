// The installer's entry point: prepares the toolkit and shows the one window modally.
#include "FrontEnd.h"
#include "MainWindow.h"

#include "window-toolkit/Quollkit.h"

#include <objbase.h>
#include <windows.h>

#include <exception>
#include <string>

using namespace Tarnu::TarnuDB::Installer;

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    // The window thread runs in the multithreaded apartment; "View Log" makes its shell call
    // on a thread of its own.
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Quollkit::NativeMethods::InitCommonControlsEx(nullptr);
    std::exception_ptr failure;
    try {
        Quollkit::Font::Default(Quollkit::Font::Create(L"Segoe UI", 20, 400));
        auto window = Quollkit::QuollWindow::Create<MainWindow>();
        window->CenterToScreen();
        window->ShowDialog();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) return 0;
    // The box pumps messages: it is shown after the handler has been left, not inside it.
    std::wstring text = StartupErrorText(failure);
    Quollkit::NativeMethods::MessageBoxW(nullptr, text.c_str(), kWindowTitle, MB_OK | MB_ICONERROR);
    return 1;
}
