#include "InstallMan.h"
#include "ServiceController.h"

#include "async/errors.h"
#include "async/threadpool.h"
#include "support/WindowsService.h"

#include <cwchar>

namespace Tarnu::TarnuDB::Installer {

namespace {

constexpr wchar_t kServiceName[] = L"VAVOZIRIZO";
constexpr wchar_t kMachineName[] = L".";

// "120 seconds", or milliseconds for a limit that is not whole seconds.
std::wstring DescribeLimit(DWORD milliseconds) {
    wchar_t text[48];
    if (milliseconds == 1000) return L"1 second";
    if (milliseconds % 1000 == 0) {
        swprintf(text, 48, L"%lu seconds", static_cast<unsigned long>(milliseconds / 1000));
    } else {
        swprintf(text, 48, L"%lu milliseconds", static_cast<unsigned long>(milliseconds));
    }
    return text;
}

}  // namespace

bool InstallMan::IsServiceInstalled() {
    std::unique_ptr<WindowsService> service = WindowsService::Open(kServiceName);
    if (!service) return false;
    service->Dispose();
    return true;
}

Async::Task<void> InstallMan::StopServiceAsync(Async::CancellationToken token) {
    if (!IsServiceInstalled()) co_return;

    ServiceController controller(Seams.ServiceApi ? Seams.ServiceApi : ServiceControlApi::Platform(), kServiceName,
                                 kMachineName);
    if (controller.Status() == SERVICE_STOPPED) co_return;

    Log(L"Stopping VAVOZIRIZO service...", true);
    controller.Stop();

    // The pauses hold no thread; the limit keeps a service that never stops from holding the
    // install for ever.
    const ULONGLONG began = GetTickCount64();
    for (;;) {
        Async::Delay pause(ServiceController::kPollMs, token);
        co_await pause;
        controller.Refresh();
        if (controller.Status() == SERVICE_STOPPED) break;
        if (GetTickCount64() - began >= Seams.ServiceStopWaitLimitMs) {
            throw TimeoutError(L"VAVOZIRIZO service did not stop within " + DescribeLimit(Seams.ServiceStopWaitLimitMs) +
                               L".");
        }
    }
    Log(L"VAVOZIRIZO service stopped.");
}

Async::Task<void> InstallMan::StartServiceAsync(Async::CancellationToken token) {
    Log(L"Starting VAVOZIRIZO service...", true);

    ServiceController controller(Seams.ServiceApi ? Seams.ServiceApi : ServiceControlApi::Platform(), kServiceName,
                                 kMachineName);
    controller.Start();

    // A service that fails at once is stopped again when first read; without a limit the
    // install would wait for it for ever.
    const ULONGLONG began = GetTickCount64();
    while (controller.Status() == SERVICE_STOPPED) {
        if (GetTickCount64() - began >= Seams.ServiceStartWaitLimitMs) {
            throw TimeoutError(L"VAVOZIRIZO service did not start within " +
                               DescribeLimit(Seams.ServiceStartWaitLimitMs) + L".");
        }
        Async::Delay pause(ServiceController::kPollMs, token);
        co_await pause;
        controller.Refresh();
    }
    Log(L"VAVOZIRIZO service started.");
}

}  // namespace Tarnu::TarnuDB::Installer
