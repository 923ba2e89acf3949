#include "ProcessOutputReader.h"

#include "async/errors.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string_view>

namespace Tarnu::TarnuDB {

using Async::CancellationRegistration;
using Async::CancellationToken;

// ---- decoding and line splitting ----------------------------------------------------------

namespace {

constexpr wchar_t kReplacement = 0xFFFD;

// Bytes of an incomplete UTF-8 sequence at the end of the data, to keep for the next append.
size_t IncompleteUtf8Tail(std::string_view bytes) {
    size_t back = 0;
    for (size_t i = bytes.size(); i > 0 && back < 4;) {
        --i;
        ++back;
        auto c = static_cast<unsigned char>(bytes[i]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

}  // namespace

// The page itself, not 0 or 1 standing for one: a system whose ANSI page is 65001 gets the
// UTF-8 decoding, and the cut point of a character is looked up in the page that decodes.
OutputLineDecoder::OutputLineDecoder(UINT codePage, UINT ansiCodePage)
    : codePage_(codePage == CP_ACP ? ansiCodePage : codePage == CP_OEMCP ? GetOEMCP() : codePage) {}

size_t OutputLineDecoder::IncompleteTail(UINT codePage, std::string_view bytes) {
    CPINFO info{};
    if (bytes.empty() || !GetCPInfo(codePage, &info) || info.MaxCharSize < 2) return 0;
    if (info.MaxCharSize == 2) {
        // Double-byte pages: step by lead bytes from the start; a lead byte whose trail byte
        // has not arrived is the tail.
        size_t i = 0;
        while (i < bytes.size()) i += IsDBCSLeadByteEx(codePage, static_cast<BYTE>(bytes[i])) ? 2 : 1;
        return i - bytes.size();
    }
    // Longer sequences (GB18030 has four-byte ones) have no lead-byte table: the tail is the
    // fewest bytes to hold back for the rest to convert without an invalid sequence. When no
    // such cut exists, an invalid sequence lies further back; the bytes are decoded as they are.
    const size_t most = std::min<size_t>(info.MaxCharSize - 1, bytes.size());
    for (size_t back = 0; back <= most; ++back) {
        const size_t length = bytes.size() - back;
        if (length == 0) return back;
        if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(length), nullptr, 0) > 0)
            return back;
        if (GetLastError() != ERROR_NO_UNICODE_TRANSLATION) return 0;  // e.g. a page that takes no flags
    }
    return 0;
}

void OutputLineDecoder::Append(const char* bytes, size_t count) {
    if (finished_ || count == 0) return;
    pending_.append(bytes, count);
    Decode();
}

void OutputLineDecoder::Finish() {
    if (finished_) return;
    finished_ = true;
    Decode();
}

bool OutputLineDecoder::DetectEncoding() {
    struct Bom {
        std::string_view bytes;
        Encoding encoding;
    };
    // UTF-32 LE before UTF-16 LE: both begin with FF FE.
    static constexpr Bom boms[] = {
        {std::string_view("\xFF\xFE\x00\x00", 4), Encoding::Utf32LE},
        {std::string_view("\x00\x00\xFE\xFF", 4), Encoding::Utf32BE},
        {std::string_view("\xEF\xBB\xBF", 3), Encoding::Utf8},
        {std::string_view("\xFF\xFE", 2), Encoding::Utf16LE},
        {std::string_view("\xFE\xFF", 2), Encoding::Utf16BE},
    };
    std::string_view start(pending_);
    if (!finished_) {
        // What we have could still grow into a mark: wait for more bytes.
        for (const Bom& bom : boms) {
            if (start.size() < bom.bytes.size() && bom.bytes.substr(0, start.size()) == start) return false;
        }
    }
    detected_ = true;
    for (const Bom& bom : boms) {
        if (start.substr(0, bom.bytes.size()) == bom.bytes) {
            encoding_ = bom.encoding;
            pending_.erase(0, bom.bytes.size());
            return true;
        }
    }
    encoding_ = codePage_ == CP_UTF8 ? Encoding::Utf8 : Encoding::CodePage;
    return true;
}

void OutputLineDecoder::DecodeCodePage(size_t& used) {
    // Keep the start of a character whose other bytes have not arrived yet.
    size_t end = pending_.size() - (finished_ ? 0 : IncompleteTail(codePage_, pending_));
    if (end > 0) {
        int n = MultiByteToWideChar(codePage_, 0, pending_.data(), static_cast<int>(end), nullptr, 0);
        if (n > 0) {
            size_t at = text_.size();
            text_.resize(at + static_cast<size_t>(n));
            MultiByteToWideChar(codePage_, 0, pending_.data(), static_cast<int>(end), text_.data() + at, n);
        } else {
            // A code page the system cannot convert: keep the bytes readable rather than lose them.
            for (size_t i = 0; i < end; ++i) text_ += static_cast<wchar_t>(static_cast<unsigned char>(pending_[i]));
        }
    }
    used = end;
}

void OutputLineDecoder::Decode() {
    if (!detected_ && !DetectEncoding()) return;
    size_t used = 0;
    switch (encoding_) {
    case Encoding::Utf8: {
        size_t end = pending_.size() - (finished_ ? 0 : IncompleteUtf8Tail(pending_));
        text_ += Utf8ToWide(std::string_view(pending_.data(), end));
        used = end;
        break;
    }
    case Encoding::Utf16LE:
    case Encoding::Utf16BE: {
        bool little = encoding_ == Encoding::Utf16LE;
        size_t end = pending_.size() & ~size_t{1};
        for (size_t i = 0; i < end; i += 2) {
            auto b0 = static_cast<unsigned char>(pending_[i]);
            auto b1 = static_cast<unsigned char>(pending_[i + 1]);
            text_ += static_cast<wchar_t>(little ? (b0 | (b1 << 8)) : ((b0 << 8) | b1));
        }
        used = end;
        break;
    }
    case Encoding::Utf32LE:
    case Encoding::Utf32BE: {
        bool little = encoding_ == Encoding::Utf32LE;
        size_t end = pending_.size() & ~size_t{3};
        for (size_t i = 0; i < end; i += 4) {
            std::uint32_t b[4];
            for (int k = 0; k < 4; ++k) b[k] = static_cast<unsigned char>(pending_[i + k]);
            std::uint32_t cp = little ? (b[0] | (b[1] << 8) | (b[2] << 16) | (b[3] << 24))
                                      : ((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
            AppendCodePoint(text_, cp);
        }
        used = end;
        break;
    }
    case Encoding::CodePage:
        DecodeCodePage(used);
        break;
    }
    pending_.erase(0, used);
    if (finished_ && !pending_.empty()) {
        // A partial character at the very end of the stream.
        text_ += kReplacement;
        pending_.clear();
    }
}

std::optional<std::wstring> OutputLineDecoder::TakeLine() {
    if (skipLineFeed_ && textPos_ < text_.size()) {
        if (text_[textPos_] == L'\n') ++textPos_;
        skipLineFeed_ = false;
    }
    const size_t size = text_.size();
    for (size_t i = textPos_ + scanned_; i < size; ++i) {
        wchar_t c = text_[i];
        if (c != L'\r' && c != L'\n') continue;
        std::wstring line = text_.substr(textPos_, i - textPos_);
        textPos_ = i + 1;
        scanned_ = 0;
        if (c == L'\r') {
            if (textPos_ < size) {
                if (text_[textPos_] == L'\n') ++textPos_;
            } else if (!finished_) {
                skipLineFeed_ = true;  // the LF may come with the next read
            }
        }
        if (textPos_ >= 4096) {
            text_.erase(0, textPos_);
            textPos_ = 0;
        }
        return line;
    }
    if (finished_ && textPos_ < size) {
        std::wstring line = text_.substr(textPos_);
        textPos_ = size;
        scanned_ = 0;
        return line;
    }
    // Nothing complete: drop what was handed out, keep the started line and remember how far
    // it holds no line break.
    text_.erase(0, textPos_);
    textPos_ = 0;
    scanned_ = text_.size();
    return std::nullopt;
}

std::optional<std::wstring> OutputLineDecoder::TakePartialLine() {
    finished_ = true;
    pending_.clear();  // bytes of a character that never completed
    if (textPos_ >= text_.size()) return std::nullopt;
    std::wstring line = text_.substr(textPos_);
    textPos_ = text_.size();
    return line;
}

// ---- pipe reader --------------------------------------------------------------------------

namespace {

// One blocking read that a cancellation may stop from another thread.
struct PendingRead {
    PipeReadCalls* calls = nullptr;
    HANDLE thread = nullptr;
    DWORD threadId = 0;
    std::atomic<bool> reading{true};
};

// Runs on the cancelling thread. The reader may not have entered ReadFile yet
// (ERROR_NOT_FOUND): spin briefly and try again until it is in, the read is over, or the
// limit has passed.
void StopRead(PendingRead& read) noexcept {
    if (GetCurrentThreadId() == read.threadId) return;  // the reader checks the token itself
    const ULONGLONG start = GetTickCount64();
    for (unsigned spins = 0; read.reading.load(std::memory_order_acquire); ++spins) {
        if (read.calls->CancelRead(read.thread)) return;
        if (GetLastError() != ERROR_NOT_FOUND) return;
        if (GetTickCount64() - start >= ProcessOutputReader::kStopReadLimitMs) return;
        if (spins < 10) {
            for (int i = 0; i < 50; ++i) YieldProcessor();
        } else if (spins < 20) {
            SwitchToThread();
        } else {
            Sleep(spins % 5 == 0 ? 1 : 0);
        }
    }
}

// What a failed read or peek means: the end of the stream, a cancellation, or a failure.
std::optional<DWORD> EndOrThrow(DWORD error) {
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF) return std::nullopt;
    if (error == ERROR_OPERATION_ABORTED) throw OperationCanceledError();
    throw Win32Error(error);
}

struct ReadingDone {
    std::atomic<bool>& flag;
    ~ReadingDone() { flag.store(false, std::memory_order_release); }
};

}  // namespace

BOOL PipeReadCalls::Read(HANDLE pipe, void* buffer, DWORD size, DWORD* count) noexcept {
    return ReadFile(pipe, buffer, size, count, nullptr);
}

BOOL PipeReadCalls::Peek(HANDLE pipe, DWORD* available) noexcept {
    return PeekNamedPipe(pipe, nullptr, 0, nullptr, available, nullptr);
}

BOOL PipeReadCalls::CancelRead(HANDLE thread) noexcept { return CancelSynchronousIo(thread); }

BOOL PipeReadCalls::OpenCurrentThread(HANDLE* thread) noexcept {
    return DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), thread, THREAD_TERMINATE,
                           FALSE, 0);
}

std::shared_ptr<PipeReadCalls> PipeReadCalls::System() {
    static const std::shared_ptr<PipeReadCalls> calls = std::make_shared<PipeReadCalls>();
    return calls;
}

ProcessOutputReader::ProcessOutputReader(UniqueHandle readEnd, UINT codePage, std::shared_ptr<PipeReadCalls> calls)
    : pipe_(std::move(readEnd)),
      calls_(calls ? std::move(calls) : PipeReadCalls::System()),
      decoder_(codePage),
      buffer_(kReadSize) {}

std::optional<std::wstring> ProcessOutputReader::ReadLine(const CancellationToken& token) {
    for (;;) {
        if (auto line = decoder_.TakeLine()) return line;
        if (decoder_.Done()) return std::nullopt;
        std::optional<DWORD> count = Read(token);
        if (!count) {
            decoder_.Finish();  // a broken pipe or the end of the file
        } else if (*count > 0) {
            decoder_.Append(buffer_.data(), *count);
        }
        // 0 bytes: the child made an empty write, which ends nothing; read on.
    }
}

std::optional<DWORD> ProcessOutputReader::Read(const CancellationToken& token) {
    token.ThrowIfCancellationRequested();
    PendingRead pending;
    UniqueHandle thread;
    CancellationRegistration registration;
    // Declared after the registration: marks the read over before the registration goes, so a
    // canceller that is still spinning stops.
    ReadingDone done{pending.reading};
    if (token.CanBeCanceled()) {
        // A blocking read that nothing could stop would outlive the grace period; giving up
        // instead would leave the child blocked on a full pipe. So without the means to stop
        // it, poll.
        if (!calls_->OpenCurrentThread(thread.put())) return PollRead(token);
        pending.calls = calls_.get();
        pending.thread = thread.get();
        pending.threadId = GetCurrentThreadId();
        try {
            registration = token.Register([&pending] { StopRead(pending); });
        } catch (...) {
            return PollRead(token);
        }
        token.ThrowIfCancellationRequested();
    }
    DWORD count = 0;
    BOOL ok = calls_->Read(pipe_.get(), buffer_.data(), kReadSize, &count);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    pending.reading.store(false, std::memory_order_release);
    registration.Unregister();
    if (!ok) return EndOrThrow(error);
    return count;
}

std::optional<DWORD> ProcessOutputReader::PollRead(const CancellationToken& token) {
    for (;;) {
        token.ThrowIfCancellationRequested();
        DWORD available = 0;
        if (!calls_->Peek(pipe_.get(), &available)) return EndOrThrow(GetLastError());
        if (available > 0) {
            DWORD count = 0;
            if (!calls_->Read(pipe_.get(), buffer_.data(), std::min(available, kReadSize), &count))
                return EndOrThrow(GetLastError());
            return count;
        }
        Sleep(kPollIntervalMs);
    }
}

}  // namespace Tarnu::TarnuDB
