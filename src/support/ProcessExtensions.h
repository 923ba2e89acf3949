// The exit wait of a child process with redirected output: it hands every line of the child's
// standard output and standard error to a handler and ends once the child has exited and both
// streams are read.
#pragma once

#include "ChildProcess.h"
#include "ProcessOutputReader.h"

#include "async/cancellation.h"
#include "async/task.h"

#include <windows.h>

#include <functional>
#include <memory>
#include <string>

namespace Tarnu::TarnuDB {

class ProcessExtensions {
public:
    using LineHandler = std::function<void(const std::wstring&)>;

    // How long the readers may go on after the exit wait has completed.
    static constexpr DWORD kGracePeriodMs = 250;

    // Completes once the process has exited and both streams have been read to their end, or
    // cut off 250 ms after the exit was seen; each line goes to its handler, on the reader's
    // thread. Fails with ArgumentNullError for a missing argument, InvalidOperationError for a
    // stream that was not redirected, OperationCanceledError when the token fires before the
    // exit. Never throws at the call.
    static Async::Task<void> SafeWaitForExitAsync(std::shared_ptr<ChildProcess> process, LineHandler outputReceived,
                                                  LineHandler errorReceived, Async::CancellationToken token);

    // Hands each line of the stream to the handler until the stream ends or reading stops.
    // Always completes normally. When reading is stopped, text already read of an unfinished
    // last line is still handed on. After a handler failure no further line is handed on, but
    // the stream is still drained so the child never blocks on a full pipe.
    static Async::Task<void> readAsync(std::shared_ptr<ProcessOutputReader> reader, LineHandler handler,
                                       Async::CancellationToken token);
};

}  // namespace Tarnu::TarnuDB
