// One install run: the log, the status event and the install sequence with its steps.
// The steps live in files of their own (InstallMan<Concern>.cpp); this header declares them all.
#pragma once

#include "async/cancellation.h"
#include "async/event.h"
#include "async/task.h"
#include "support/DetectedInstallInfo.h"
#include "support/Util.h"

#include <windows.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tarnu::TarnuDB::Installer {

class InstallMan;
class LogFileWriter;
class ReadStream;
class ServiceControlApi;

class SetStatusMessageEventArgs {
public:
    explicit SetStatusMessageEventArgs(std::wstring message) : message_(std::move(message)) {}
    const std::wstring& Message() const noexcept { return message_; }

private:
    std::wstring message_;
};

class InstallMan {
public:
    // One argument of a child program.
    struct ArgInfo {
        std::wstring Value;
        bool IsSensitive = false;
        // The log form: "XXXXX" when sensitive.
        std::wstring ToString() const { return IsSensitive ? L"XXXXX" : Value; }
    };

    InstallMan();
    ~InstallMan();
    InstallMan(const InstallMan&) = delete;
    InstallMan& operator=(const InstallMan&) = delete;

    // ---- fields ---------------------------------------------------------------------------
    // The open log, LogWriter, is private: only the log operations reach it, under its lock.
    // Status event: handlers get (sender, args) on the thread that runs the step.
    Tarnu::Event<InstallMan&, const SetStatusMessageEventArgs&> SetStatusMessage;
    std::wstring InstallPath;
    std::wstring DataPath;
    std::wstring ServiceAccount;
    std::optional<std::wstring> ServicePassword;
    std::shared_ptr<const DetectedInstallInfo> DetectedInfo;
    // Set by the constructor, never changed; empty when there is no temporary folder.
    std::wstring LogFilePath;
    bool Success = false;

    // ---- log and status -------------------------------------------------------------------
    void SetStatus(const std::wstring& message);
    void Log(const std::wstring& message, bool showStatus = false);
    void LogError(const std::wstring& message);
    std::vector<ArgInfo> GetServicePasswordArgs() const;

    // ---- install sequence -----------------------------------------------------------------
    Async::Task<std::wstring> InstallAsync(Async::CancellationToken token);
    Async::Task<std::wstring> InstallAsync();

    // ---- install package ------------------------------------------------------------------
    // WritePackage logs "Opening install package...", opens the package into `package`, logs
    // "<n> items in package.", raises "Installing TarnuDB..." and writes every entry below
    // InstallPath ("Writing <path>..." each). It returns the sum of the data lengths and leaves
    // the package open; on failure it throws with the entry's file closed as far as it got.
    // The package (types in PackageStreams.h) closes its reader, decoder and resource stream
    // when it goes out of scope, so the run keeps it in the scope of its steps: it is closed on
    // every way out of them, before the failure line is written.

    // The embedded package's compressed bytes, read in place from the program image; null when
    // the program carries no resource "Tarnu.TarnuDB.Installer.package.ah".
    static std::unique_ptr<ReadStream> OpenPackageStream();
    // Copies exactly `count` bytes from the source's position (nothing when count <= 0);
    // EndOfStreamError when the source ends first.
    static void CopyBytes(ReadStream& source, class WriteStream& destination, int64_t count);
    // Step 3 from the embedded package. Throws when there is none.
    int64_t WritePackage(class InstallPackage& package);
    // Step 3 from a given compressed package (a file or memory: tests, the benchmark).
    int64_t WritePackage(class InstallPackage& package, std::unique_ptr<ReadStream> compressed);


    // ---- child-process runner -------------------------------------------------------------
    // Logs the command line (sensitive arguments as "XXXXX"), runs the program with its output
    // into the log, logs its exit code; true exactly when that code is 0. Fails when the
    // program cannot be started, the token fires before it ends, or a line of its own cannot
    // be logged.
    Async::Task<bool> RunProcessAsync(std::wstring programPath, std::vector<ArgInfo> arguments,
                                      Async::CancellationToken token);
    // How a program run by RunProcessToExitAsync ended. The exit code stands even when the
    // line that reports it could not be logged; that failure is kept for the caller to raise.
    struct ProcessExit {
        std::int32_t ExitCode = 0;
        std::exception_ptr ExitLineFailure;
    };
    // RunProcessAsync without its last failure: the same lines and the same failures, except
    // that a failed exit line is handed back with the exit code rather than thrown, so a caller
    // can finish what the program's success requires before it reports that failure.
    Async::Task<ProcessExit> RunProcessToExitAsync(std::wstring programPath, std::vector<ArgInfo> arguments,
                                                   Async::CancellationToken token);
    static std::wstring SelectArgumentValue(const ArgInfo& argument);
    // The line handlers: fileName is the program's file name, as in "initdb.exe: line".
    void LogOutputLine(const std::wstring& fileName, const std::wstring& line);
    void LogErrorLine(const std::wstring& fileName, const std::wstring& line);

    // ---- service stop and start -----------------------------------------------------------
    // True when the service VAVOZIRIZO can be opened with full access.
    static bool IsServiceInstalled();
    // Stops VAVOZIRIZO with its dependents when it runs, and waits until it reports stopped.
    Async::Task<void> StopServiceAsync(Async::CancellationToken token);
    // Starts VAVOZIRIZO and waits until it no longer reports stopped.
    Async::Task<void> StartServiceAsync(Async::CancellationToken token);


    // ---- database initialisation ----------------------------------------------------------
    // Creates the cluster in DataPath with initdb.exe of InstallPath, installs the installer's
    // pg_hba.conf and leaves the superuser's password in pgpass.conf beside DataPath. Completes
    // with the connection text, or with none when initdb exits with a code other than 0.
    Async::Task<std::optional<std::wstring>> InitializeDatabaseAsync(Async::CancellationToken token);
    // initdb's arguments for a data directory and the file that holds the password, in order;
    // none is sensitive.
    static std::vector<ArgInfo> InitdbArguments(const std::wstring& dataPath, const std::wstring& passwordFile);
    // Opens pgpass.conf with its owner-only access list; empty means Util::OpenOwnerOnly.
    Util::ProtectedFileOpener PgPassFileOpener;


    // ---- access rules and machine registration --------------------------------------------
    // Full control of the directory, inherited by its files and folders, for ServiceAccount.
    void SetAcl(const std::wstring& path);
    // The same rule for Everyone, and its removal; they bracket the database initialisation.
    void AddTemporaryAcl(const std::wstring& path);
    void RemoveTemporaryAcl(const std::wstring& path);
    // The uninstall entry under HKEY_LOCAL_MACHINE; its size from the package's byte total.
    void WriteUninstallInfo(std::int64_t totalBytes);
    // Adds InstallPath to the machine-wide Path when it is not on it, and announces the change.
    void AddInstallPathToMachinePath();


    // ---- MSVC runtime step ----------------------------------------------------------------
    // Runs InstallPath\vc_redist.x64.exe silently when present, waits for it and deletes it.
    Async::Task<void> InstallVcRedistAsync(Async::CancellationToken token);


    // ==== test seams ========================================================================
    // Not the run's fields: what a test replaces or calls to run one step on its own. A run
    // uses them as they are; the front end never touches them.
    struct TestSeams {
        // The service-manager calls behind StopServiceAsync and StartServiceAsync; none means
        // the platform's.
        std::shared_ptr<ServiceControlApi> ServiceApi;
        // How long each of the two waits for the service itself before it gives up.
        DWORD ServiceStartWaitLimitMs = 60'000;
        DWORD ServiceStopWaitLimitMs = 120'000;
        // Called with each line, as it will stand in the log, just before the log writer takes
        // it; a failure it throws is that line's failed write. Called under the log's lock, so it
        // must not log. Set before the run, never while it lasts.
        std::function<void(const std::wstring& line)> BeforeLogLine;
    };
    TestSeams Seams;

    // The run's first and last acts on its log. OpenLog creates the log file at LogFilePath
    // anew; false when there is no path or the log cannot be opened, whatever the failure.
    // CloseLog writes out what is buffered and closes it; failures are swallowed.
    bool OpenLog() noexcept;
    void CloseLog() noexcept;
    // Whether the log is open, read under its lock.
    bool IsLogOpen();

private:
    // Writes one line when the log is open; the caller holds logLock_.
    void WriteLogLine(const std::wstring& line);

    // Each line reaches the log whole: the writer is reached only under this lock.
    std::mutex logLock_;
    // The open log while a run lasts; null otherwise.
    std::unique_ptr<LogFileWriter> LogWriter;
};

}  // namespace Tarnu::TarnuDB::Installer
