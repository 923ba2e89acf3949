// The second page: the engine's latest status text above a bar that sweeps while a run lasts.
#pragma once

#include "async/cancellation.h"
#include "async/task.h"
#include "window-toolkit/Quollkit.h"

#include <cstdint>
#include <memory>

namespace Tarnu::TarnuDB::Installer {

namespace detail {
// Holds the sweep's cancellation source, so that it exists before the page's window.
struct ProgressCancellationHolder {
    Async::CancellationTokenSource ProgressCancellation;
};
}  // namespace detail

class InstallInProgressPage : public detail::ProgressCancellationHolder, public Quollkit::Controls::UserControl {
public:
    static constexpr const wchar_t* InitialStatusText = L"Installing TarnuDB...";
    // The pause between two positions of the sweep.
    static constexpr DWORD SweepIntervalMs = 50;

    InstallInProgressPage(CreateKey key, Quollkit::QuollWindow* parent);

    std::shared_ptr<Quollkit::Controls::Label> StatusLabel;
    std::shared_ptr<Quollkit::Controls::ProgressBar> ActivityBar;

    void InitializeComponent();
    void ApplyAnchor(Quollkit::Controls::Anchor anchor, Quollkit::Controls::Margins margins) override;
    // Queues the sweep to the thread pool and returns at once; cancelling ProgressCancellation
    // ends it.
    void StartProgress();

    std::wstring ToString() const override { return L"Tarnu.TarnuDB.Installer.InstallInProgressPage"; }

private:
    // 0, 2, ..., 100, 0, ... with a 50 ms pause after each shown position.
    Async::Task<void> UpdateProgressBarAsync(std::shared_ptr<InstallInProgressPage> self);
    void SetBarValue(std::int32_t value);
};

}  // namespace Tarnu::TarnuDB::Installer
