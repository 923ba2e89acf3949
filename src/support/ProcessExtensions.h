// Child processes with redirected output: the start (command-line quoting, pipes, the
// process-wide start lock), the text readers on the installer's pipe ends, and the exit wait
// that hands every output line to a handler.
#pragma once

#include "async/cancellation.h"
#include "async/handles.h"
#include "async/task.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarnu::TarnuDB {

// Turns the bytes of one output stream into lines. The encoding is the given code page
// (65001: UTF-8; 0: the ANSI code page) unless a byte-order mark of UTF-8, UTF-16 or UTF-32
// opens the stream. A character split between two appends is decoded whole. Lines end at CR,
// LF or CR LF (also when CR and LF arrive apart); at the end of the stream the text after the
// last line break is the last line.
class OutputLineDecoder {
public:
    explicit OutputLineDecoder(UINT codePage);

    void Append(const char* bytes, size_t count);
    // The end of the stream: whatever is pending is decoded.
    void Finish();
    // The next complete line, or none when more bytes are needed (or the stream is done).
    std::optional<std::wstring> TakeLine();
    // True once the stream has ended and every line has been taken.
    bool Done() const noexcept { return finished_ && textPos_ >= text_.size(); }
    // The decoded text of a line whose break has not arrived; none when there is none.
    // Taking it ends the stream.
    std::optional<std::wstring> TakePartialLine();

private:
    enum class Encoding { CodePage, Utf8, Utf16LE, Utf16BE, Utf32LE, Utf32BE };

    bool DetectEncoding();
    void Decode();
    void DecodeCodePage(size_t& used);

    UINT codePage_;
    bool detected_ = false;
    Encoding encoding_ = Encoding::CodePage;
    std::string pending_;  // bytes not yet decoded
    std::wstring text_;    // decoded text not yet handed out as lines
    size_t textPos_ = 0;
    size_t scanned_ = 0;  // text after textPos_ already known to hold no line break
    bool skipLineFeed_ = false;  // the last line ended with a CR at the end of the text so far
    bool finished_ = false;
};

// A text reader over the installer's read end of one pipe. Reads block on the calling thread
// (ReadFile of up to 4,096 bytes); a cancellation stops a read in progress with
// CancelSynchronousIo. Not for use by two threads at once.
class ProcessOutputReader {
public:
    static constexpr DWORD kReadSize = 4096;

    ProcessOutputReader(UniqueHandle readEnd, UINT codePage);
    ProcessOutputReader(const ProcessOutputReader&) = delete;
    ProcessOutputReader& operator=(const ProcessOutputReader&) = delete;

    // The next line; none at the end of the stream. Throws OperationCanceledError when the
    // token has fired (before or during a read) and Win32Error when a read fails.
    std::optional<std::wstring> ReadLine(const Async::CancellationToken& token);
    // After reading stopped: the text already read of a line that has no break yet.
    std::optional<std::wstring> TakePartialLine() { return decoder_.TakePartialLine(); }

    HANDLE Handle() const noexcept { return pipe_.get(); }

private:
    // Bytes read into buffer_; 0 at the end of the stream.
    DWORD Read(const Async::CancellationToken& token);

    UniqueHandle pipe_;
    OutputLineDecoder decoder_;
    std::vector<char> buffer_;
};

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
