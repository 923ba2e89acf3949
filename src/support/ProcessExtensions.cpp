#include "ProcessExtensions.h"

#include "async/errors.h"
#include "async/threadpool.h"

namespace Tarnu::TarnuDB {

using Async::CancellationToken;
using Async::CancellationTokenSource;
using Async::Task;

Task<void> ProcessExtensions::readAsync(std::shared_ptr<ProcessOutputReader> reader, LineHandler handler,
                                        CancellationToken token) {
    bool reading = static_cast<bool>(reader) && static_cast<bool>(handler);
    if (reading) {
        try {
            // Reads block: never on the caller's thread.
            Async::SwitchToThreadPool toPool(token);
            co_await toPool;
        } catch (...) {
            reading = false;
        }
    }
    bool handing = true;
    while (reading) {
        std::optional<std::wstring> line;
        try {
            line = reader->ReadLine(token);
        } catch (const OperationCanceledError&) {
            // Stopped (grace period or caller): what was already read of a last line that
            // has no break is still worth its log line; nothing more is read.
            line = reader->TakePartialLine();
            reading = false;
        } catch (...) {
            break;  // a broken pipe or another read error: the reader ends quietly
        }
        if (!line) break;
        if (!handing) continue;  // drained so the child never blocks on a full pipe
        try {
            handler(*line);
        } catch (...) {
            handing = false;
        }
    }
}

Task<void> ProcessExtensions::SafeWaitForExitAsync(std::shared_ptr<ChildProcess> process, LineHandler outputReceived,
                                                   LineHandler errorReceived, CancellationToken token) {
    if (!process) throw ArgumentNullError(L"process");
    if (!outputReceived) throw ArgumentNullError(L"outputReceived");
    if (!errorReceived) throw ArgumentNullError(L"errorReceived");
    const DWORD callerThread = GetCurrentThreadId();

    // Released in reverse order: the readers' source (and its link to the caller's token)
    // first, then the grace source with its timer.
    CancellationTokenSource grace;
    CancellationTokenSource readers = CancellationTokenSource::CreateLinked(grace.Token(), token);

    Task<void> outputReader = readAsync(process->StandardOutput(), outputReceived, readers.Token());
    Task<void> errorReader = readAsync(process->StandardError(), errorReceived, readers.Token());

    std::exception_ptr failure;
    try {
        Task<void> exited = process->WaitForExitAsync(token);
        co_await std::move(exited);
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // Cancelled before the exit: the readers stop at once (their token is linked);
        // wait for them to return so no line arrives after the operation has ended.
        readers.Cancel();
    } else if (!outputReader.IsCompleted() || !errorReader.IsCompleted()) {
        // Something else still holds a pipe: give the readers a little longer.
        try {
            grace.CancelAfter(kGracePeriodMs);
        } catch (...) {
            readers.Cancel();
        }
    }
    co_await std::move(outputReader);
    co_await std::move(errorReader);
    if (GetCurrentThreadId() == callerThread) {
        // Only when everything had already ended (a token cancelled before the call): the
        // caller's continuation still runs on a pool thread, never inside the call.
        Async::SwitchToThreadPool toPool;
        co_await toPool;
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace Tarnu::TarnuDB
