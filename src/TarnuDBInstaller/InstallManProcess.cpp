/*
 * Runs an external program for the install and logs what it does: the command line is logged in
 * the form each argument's ToString gives, while the program itself receives each argument's
 * Value. Its output and error lines go to the log as they arrive, prefixed by the program's file
 * name, and its exit code is logged once it ends. RunProcessAsync reduces the outcome to success
 * on exit code zero; RunProcessToExitAsync keeps the code and any failure of that last log line
 * apart.
 */
#include "InstallMan.h"

#include "support/ProcessExtensions.h"

#include <exception>
#include <memory>

namespace Tarnu::TarnuDB::Installer {

namespace {

// The part of the path after its last backslash or slash.
std::wstring FileNameOf(const std::wstring& path) {
    // Example: "C:\T\bin/pg_ctl.exe" gives "pg_ctl.exe"; a path with no separator comes back
    // whole, one ending in a separator gives an empty name.
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// What both line handlers of one run share.
struct LineHandlerState {
    InstallMan* Owner;
    std::wstring FileName;
};

}  // namespace

std::wstring InstallMan::SelectArgumentValue(const ArgInfo& argument) { return argument.Value; }

void InstallMan::LogOutputLine(const std::wstring& fileName, const std::wstring& line) { Log(fileName + L": " + line); }

void InstallMan::LogErrorLine(const std::wstring& fileName, const std::wstring& line) { LogError(fileName + L": " + line); }

Async::Task<bool> InstallMan::RunProcessAsync(std::wstring programPath, std::vector<ArgInfo> arguments,
                                              Async::CancellationToken token) {
    Async::Task<ProcessExit> run = RunProcessToExitAsync(std::move(programPath), std::move(arguments), std::move(token));
    ProcessExit ended = co_await std::move(run);
    // A failure writing the exit line surfaces here, after the program has ended, in place of the
    // result.
    if (ended.ExitLineFailure) std::rethrow_exception(ended.ExitLineFailure);
    co_return ended.ExitCode == 0;
}

Async::Task<InstallMan::ProcessExit> InstallMan::RunProcessToExitAsync(std::wstring programPath,
                                                                       std::vector<ArgInfo> arguments,
                                                                       Async::CancellationToken token) {
    std::wstring logForm;
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) logForm += L' ';
        logForm += arguments[i].ToString();
    }
    Log(L"Executing process: " + programPath + L" " + logForm);

    std::vector<std::wstring> values;
    values.reserve(arguments.size());
    for (const ArgInfo& argument : arguments) values.push_back(SelectArgumentValue(argument));
    // Released on every path below: closes the process handle, leaves the program running.
    std::shared_ptr<ChildProcess> process = ChildProcess::Start(programPath, values);

    // Both handlers hold the same shared state, so the owner pointer and file name stay valid for
    // as long as either handler is kept.
    auto state = std::make_shared<LineHandlerState>(LineHandlerState{this, FileNameOf(programPath)});
    ProcessExtensions::LineHandler outputReceived = [state](const std::wstring& line) {
        state->Owner->LogOutputLine(state->FileName, line);
    };
    ProcessExtensions::LineHandler errorReceived = [state](const std::wstring& line) {
        state->Owner->LogErrorLine(state->FileName, line);
    };
    Async::Task<void> exited = ProcessExtensions::SafeWaitForExitAsync(process, std::move(outputReceived),
                                                                        std::move(errorReceived), std::move(token));
    co_await std::move(exited);

    // The exit code is read before the process object is released on the next line.
    ProcessExit ended{process->ExitCode(), nullptr};
    process.reset();
    // The program has ended: from here on its exit code stands, whatever the log does.
    try {
        if (ended.ExitCode == 0) {
            Log(state->FileName + L" succeeded with exit code 0.");
        } else {
            LogError(state->FileName + L" failed with exit code " + std::to_wstring(ended.ExitCode) + L".");
        }
    } catch (...) {
        // Kept aside rather than thrown, so callers of RunProcessToExitAsync still get the exit
        // code along with the failure.
        ended.ExitLineFailure = std::current_exception();
    }
    co_return ended;
}

}  // namespace Tarnu::TarnuDB::Installer
