#include "InstallInProgressPage.h"

#include "async/threadpool.h"

namespace Tarnu::TarnuDB::Installer {

using namespace Quollkit;
using namespace Quollkit::Controls;

InstallInProgressPage::InstallInProgressPage(CreateKey key, QuollWindow* parent) : UserControl(key, parent) {}

void InstallInProgressPage::InitializeComponent() {
    StatusLabel = CreateControl<Label>({{5, 5}, {100, 20}});
    StatusLabel->Text(std::wstring(InitialStatusText));
    ActivityBar = CreateControl<ProgressBar>({{5, 5}, {100, 20}});
}

void InstallInProgressPage::ApplyAnchor(Anchor anchor, Margins margins) {
    QuollNativeControl::ApplyAnchor(anchor, margins);
    if (StatusLabel) StatusLabel->ApplyAnchor(Anchor::Left | Anchor::Top | Anchor::Right, {0, 0, 0, 0});
    if (ActivityBar) ActivityBar->ApplyAnchor(Anchor::Left | Anchor::Top | Anchor::Right, {0, 25, 0, 0});
}

void InstallInProgressPage::StartProgress() {
    auto self = std::static_pointer_cast<InstallInProgressPage>(shared_from_this());
    // Nobody waits for the sweep: the dropped task runs on and frees itself at its end.
    Async::Task<void> sweep = UpdateProgressBarAsync(std::move(self));
}

Async::Task<void> InstallInProgressPage::UpdateProgressBarAsync(std::shared_ptr<InstallInProgressPage> self) {
    try {
        Async::SwitchToThreadPool toPool;
        co_await toPool;
        Async::CancellationToken token = ProgressCancellation.Token();
        std::int32_t value = 0;
        while (!token.IsCancellationRequested()) {
            // The value stays as it is until the window thread has shown it.
            Async::Task<void> shown = InvokeAsync([this, &value] { SetBarValue(value); });
            co_await std::move(shown);
            value += 2;
            if (value > 100) value = 0;
            Async::Delay pause(SweepIntervalMs, token);
            co_await pause;
        }
    } catch (...) {
        // The sweep reports nothing: a cancelled pause or a failed post ends it, and the bar
        // stands still.
    }
}

void InstallInProgressPage::SetBarValue(std::int32_t value) { ActivityBar->Value(value); }

}  // namespace Tarnu::TarnuDB::Installer
