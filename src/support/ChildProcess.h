// A started child program with redirected output: the start (command-line quoting, pipes, the
// process-wide start lock), its process handle and the readers of its two output streams.
#pragma once

#include "ProcessOutputReader.h"

#include "async/cancellation.h"
#include "async/handles.h"
#include "async/task.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace Tarnu::TarnuDB {

// A started child process: its handle and the readers of its redirected standard output and
// standard error. Releasing it closes the process handle; the program itself goes on.
class ChildProcess {
public:
    // Either reader may be null: that stream was not redirected.
    ChildProcess(UniqueHandle process, std::shared_ptr<ProcessOutputReader> standardOutput,
                 std::shared_ptr<ProcessOutputReader> standardError);
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts the program with the arguments (each as the child's argv receives it): no shell,
    // no window, standard output and standard error into pipes, standard input, current
    // directory and environment inherited. Throws Win32Error with the start failure text.
    static std::shared_ptr<ChildProcess> Start(const std::wstring& fileName, const std::vector<std::wstring>& arguments);

    // The command line that gives back exactly these argument values to CommandLineToArgvW
    // and to the C runtime of the child.
    static std::wstring BuildCommandLine(std::wstring_view fileName, const std::vector<std::wstring>& arguments);
    static void AppendArgument(std::wstring& commandLine, std::wstring_view argument);
    // Every start that lets a child inherit handles holds this lock from its first pipe until
    // the child's pipe ends are closed, so no other child inherits them.
    static std::mutex& StartLock() noexcept;

    HANDLE Handle() const noexcept { return process_.get(); }
    // Throw InvalidOperationError when that stream was not redirected.
    std::shared_ptr<ProcessOutputReader> StandardOutput() const;
    std::shared_ptr<ProcessOutputReader> StandardError() const;
    // Completes on a pool thread once the process handle is signalled; does not wait for the
    // pipes. Fails with OperationCanceledError when the token fires first. The object must
    // stay alive until it completes.
    Async::Task<void> WaitForExitAsync(Async::CancellationToken token);
    // GetExitCodeProcess taken as a signed 32-bit value.
    std::int32_t ExitCode() const;

private:
    UniqueHandle process_;
    std::shared_ptr<ProcessOutputReader> standardOutput_;
    std::shared_ptr<ProcessOutputReader> standardError_;
};

}  // namespace Tarnu::TarnuDB
