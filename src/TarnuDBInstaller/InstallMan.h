// One install run: the log, the status event and the install sequence with its steps.
// The steps live in files of their own (InstallMan<Concern>.cpp); this header declares them all.
#pragma once

#include "async/cancellation.h"
#include "async/event.h"
#include "async/task.h"
#include "support/DetectedInstallInfo.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Tarnu::TarnuDB::Installer {

class InstallMan;
class LogFileWriter;
class ReadStream;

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
    // The open log while a run lasts; null otherwise.
    std::unique_ptr<LogFileWriter> LogWriter;
    // Status event: handlers get (sender, args) on the thread that runs the step.
    Tarnu::Event<InstallMan&, const SetStatusMessageEventArgs&> SetStatusMessage;
    std::wstring InstallPath;
    std::wstring DataPath;
    std::wstring ServiceAccount;
    std::optional<std::wstring> ServicePassword;
    std::shared_ptr<const DetectedInstallInfo> DetectedInfo;
    // Set by the constructor, never changed.
    std::wstring LogFilePath;
    bool Success = false;

    // ---- log and status -------------------------------------------------------------------
    void SetStatus(const std::wstring& message);
    void Log(const std::wstring& message, bool showStatus = false);
    void LogError(const std::wstring& message);
    std::vector<ArgInfo> GetServicePasswordArgs() const;
    // Opens the log file at LogFilePath (created anew); false when it cannot be created.
    bool OpenLog();
    // Writes out what is buffered and closes the log; failures are swallowed.
    void CloseLog() noexcept;

    // ---- install sequence -----------------------------------------------------------------
    Async::Task<std::wstring> InstallAsync(Async::CancellationToken token);
    Async::Task<std::wstring> InstallAsync();

    // ---- install package ------------------------------------------------------------------
    // How the sequence uses these (types in PackageStreams.h):
    //   InstallPackage package;                  // before the failure guard, lives to the end
    //   try { ...; int64_t total = WritePackage(package); ...; WriteUninstallInfo(total); ... }
    //   catch (...) { package.Close(); LogError(DescribeException(...)); }
    //   package.Close();                          // step 12: reader, decoder, resource stream
    // WritePackage logs "Opening install package...", opens the package into `package`, logs
    // "<n> items in package.", raises "Installing TarnuDB..." and writes every entry below
    // InstallPath ("Writing <path>..." each). It returns the sum of the data lengths and leaves
    // the package open; on failure it throws with the entry's file closed as far as it got.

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


    // ---- service stop and start -----------------------------------------------------------


    // ---- database initialisation ----------------------------------------------------------


    // ---- access rules and machine registration --------------------------------------------


    // ---- MSVC runtime step ----------------------------------------------------------------


private:
    std::mutex logLock_;  // each line reaches the log whole
};

}  // namespace Tarnu::TarnuDB::Installer
