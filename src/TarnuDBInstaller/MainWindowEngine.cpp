// Binds the installer's window to the real engine: the install detection and the install
// sequence. Kept apart so tests can build the window with their own.
#include "MainWindow.h"

namespace Tarnu::TarnuDB::Installer {

namespace {
Async::Task<std::wstring> RunEngine(InstallMan& run) { return run.InstallAsync(); }
}  // namespace

MainWindow::MainWindow(CreateKey key) : MainWindow(key, &DetectedInstallInfo::Detect, &RunEngine) {}

}  // namespace Tarnu::TarnuDB::Installer
