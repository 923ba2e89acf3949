// The text reader on the installer's read end of a child's output pipe: blocking reads that a
// cancellation can stop, decoded into lines.
#pragma once

#include "async/cancellation.h"
#include "async/handles.h"

#include <windows.h>

#include <optional>
#include <string>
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

}  // namespace Tarnu::TarnuDB
