// The text reader on the installer's read end of a child's output pipe: blocking reads that a
// cancellation can stop, decoded into lines.
#pragma once

#include "async/cancellation.h"
#include "async/handles.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Tarnu::TarnuDB {

// Turns the bytes of one output stream into lines. The encoding is the given code page
// (65001: UTF-8; 0: the ANSI code page, so UTF-8 too where the system's ANSI page is 65001)
// unless a byte-order mark of UTF-8, UTF-16 or UTF-32 opens the stream. A character split
// between two appends is decoded whole. Lines end at CR, LF or CR LF (also when CR and LF
// arrive apart); at the end of the stream the text after the last line break is the last line.
class OutputLineDecoder {
public:
    // ansiCodePage: the page that code page 0 stands for (the system's, unless a test says).
    explicit OutputLineDecoder(UINT codePage, UINT ansiCodePage = GetACP());

    // How many bytes at the end of the bytes, which begin at a character boundary, belong to a
    // character of the code page that is not complete yet.
    static size_t IncompleteTail(UINT codePage, std::string_view bytes);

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

    UINT codePage_;  // never 0 or 1: the page they stand for
    bool detected_ = false;
    Encoding encoding_ = Encoding::CodePage;
    std::string pending_;  // bytes not yet decoded
    std::wstring text_;    // decoded text not yet handed out as lines
    size_t textPos_ = 0;
    size_t scanned_ = 0;  // text after textPos_ already known to hold no line break
    bool skipLineFeed_ = false;  // the last line ended with a CR at the end of the text so far
    bool finished_ = false;
};

// The platform calls a reader makes, each with the platform's own contract (BOOL and the
// thread's last error). A test replaces some of them to reach what a real pipe cannot show.
class PipeReadCalls {
public:
    virtual ~PipeReadCalls() = default;
    // ReadFile, blocking, no OVERLAPPED.
    virtual BOOL Read(HANDLE pipe, void* buffer, DWORD size, DWORD* count) noexcept;
    // PeekNamedPipe: how many bytes a read would get at once.
    virtual BOOL Peek(HANDLE pipe, DWORD* available) noexcept;
    // CancelSynchronousIo on a thread that may be inside Read.
    virtual BOOL CancelRead(HANDLE thread) noexcept;
    // A handle to the calling thread with the access CancelRead needs.
    virtual BOOL OpenCurrentThread(HANDLE* thread) noexcept;

    // The calls themselves.
    static std::shared_ptr<PipeReadCalls> System();
};

// A text reader over the installer's read end of one pipe. Reads block on the calling thread
// (ReadFile of up to 4,096 bytes); a cancellation stops a read in progress with
// CancelSynchronousIo. Where that cannot be set up, the reader polls the pipe instead, so it
// still drains it and still stops. Not for use by two threads at once.
class ProcessOutputReader {
public:
    static constexpr DWORD kReadSize = 4096;
    // How long a cancellation keeps trying to stop a read that CancelSynchronousIo does not
    // find. Such a reader is at most the few instructions before ReadFile away from the read:
    // a running thread gets there within microseconds, and a second also covers one that a
    // busy machine holds off. Past that the platform is not going to show the read, and the
    // cancelling thread (the grace timer's, or whoever cancels the caller's token) must not be
    // held longer; the reader sees the token at its next read.
    static constexpr DWORD kStopReadLimitMs = 1000;
    // How often a reader that could not make its read stoppable looks at the pipe and the
    // token: well inside the 250 ms grace, and idle enough not to busy a pool thread.
    static constexpr DWORD kPollIntervalMs = 10;

    ProcessOutputReader(UniqueHandle readEnd, UINT codePage,
                        std::shared_ptr<PipeReadCalls> calls = PipeReadCalls::System());
    ProcessOutputReader(const ProcessOutputReader&) = delete;
    ProcessOutputReader& operator=(const ProcessOutputReader&) = delete;

    // The next line; none at the end of the stream. Throws OperationCanceledError when the
    // token has fired (before or during a read) and Win32Error when a read fails.
    std::optional<std::wstring> ReadLine(const Async::CancellationToken& token);
    // After reading stopped: the text already read of a line that has no break yet.
    std::optional<std::wstring> TakePartialLine() { return decoder_.TakePartialLine(); }

    HANDLE Handle() const noexcept { return pipe_.get(); }

private:
    // Bytes read into buffer_ (0 for an empty write of the child); none at the end of the
    // stream.
    std::optional<DWORD> Read(const Async::CancellationToken& token);
    // Reads only what the pipe already holds, so it never blocks, and looks at the token in
    // between: for when a blocking read could not be made stoppable.
    std::optional<DWORD> PollRead(const Async::CancellationToken& token);

    UniqueHandle pipe_;
    std::shared_ptr<PipeReadCalls> calls_;
    OutputLineDecoder decoder_;
    std::vector<char> buffer_;
};

}  // namespace Tarnu::TarnuDB
