// The install sequence: one run from the stopped service to the machine Path.
#include "InstallMan.h"
#include "EngineFiles.h"
#include "PackageStreams.h"

#include "async/errors.h"
#include "support/PathUtil.h"

namespace Tarnu::TarnuDB::Installer {

namespace {

const wchar_t* const kServiceName = L"VAVOZIRIZO";

}  // namespace

Async::Task<std::wstring> InstallMan::InstallAsync() { return InstallAsync(Async::CancellationToken::None()); }

Async::Task<std::wstring> InstallMan::InstallAsync(Async::CancellationToken token) {
    Success = false;
    // Step 0: without a log nothing runs.
    if (!OpenLog()) co_return std::wstring();

    std::wstring result;
    bool succeeded = false;
    std::exception_ptr failure;
    try {
        // The package's streams (reader, decoder, resource) stay open from step 3 to the end of
        // the steps, and close when this scope is left on any way out: before the failure line.
        InstallPackage package;

        // 1. Free the server's files.
        Async::Task<void> stopping = StopServiceAsync(token);
        co_await std::move(stopping);

        // 2.
        Log(L"Creating " + InstallPath + L"...");
        CreateDirectoryTree(InstallPath);

        // 3. The package; its streams stay open until the end of the run.
        std::int64_t totalBytes = WritePackage(package);

        // 4.
        SetStatus(L"Installing MSVC runtime...");
        Async::Task<void> runtime = InstallVcRedistAsync(token);
        co_await std::move(runtime);

        // 5.
        WriteUninstallInfo(totalBytes);

        // 6.
        Log(L"Creating " + DataPath + L"...");
        CreateDirectoryTree(DataPath);
        SetAcl(DataPath);

        // 7. Register the service unless the detection found one with an account. The outcome
        // shows in the log; a service that already exists is started below all the same.
        if (!DetectedInfo || !DetectedInfo->ServiceAccount || DetectedInfo->ServiceAccount->empty()) {
            std::vector<ArgInfo> arguments{
                {L"register", false}, {L"-D", false},        {DataPath, false},       {L"-N", false},
                {kServiceName, false}, {L"-U", false},       {ServiceAccount, false},
            };
            for (auto& argument : GetServicePasswordArgs()) arguments.push_back(argument);
            std::wstring pgCtl = JoinPath(JoinPath(JoinPath(InstallPath, L"postgres"), L"bin"), L"pg_ctl.exe");
            Async::Task<bool> registering = RunProcessAsync(pgCtl, arguments, token);
            bool registered = co_await std::move(registering);
            (void)registered;
        }

        // 8. A new database, unless the detection found one.
        bool initialised = true;
        if (!DetectedInfo || !DetectedInfo->DatabaseVersion) {
            SetStatus(L"Initializing database files...");
            Async::Task<std::optional<std::wstring>> initialising = InitializeDatabaseAsync(token);
            std::optional<std::wstring> connection = co_await std::move(initialising);
            if (connection) {
                result = *connection;
            } else {
                initialised = false;  // initdb's own lines are in the log already
            }
        }

        if (initialised) {
            // 9.
            Async::Task<void> starting = StartServiceAsync(token);
            co_await std::move(starting);
            // 10.
            AddInstallPathToMachinePath();
            // 11.
            succeeded = true;
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // 12. The package is closed already; the failure line, then the log.
    if (failure) {
        try {
            LogError(DescribeException(failure));
        } catch (...) {
            // The failure line itself could not be written: the outcome stays a failure.
        }
    }
    Success = succeeded && !failure;
    if (!Success) result.clear();
    CloseLog();
    co_return result;
}

}  // namespace Tarnu::TarnuDB::Installer
