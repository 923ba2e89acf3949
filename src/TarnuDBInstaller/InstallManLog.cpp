#include "InstallMan.h"
#include "EngineFiles.h"
#include "LogFileWriter.h"

#include "async/errors.h"

#include <algorithm>
#include <cwchar>

namespace Tarnu::TarnuDB::Installer {

namespace {

// "yyyyMMddHHmmss" in ASCII digits, whatever the regional settings.
std::wstring TimeStamp(const SYSTEMTIME& t) {
    wchar_t text[32];
    swprintf(text, 32, L"%04u%02u%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
    return text;
}

}  // namespace

InstallMan::InstallMan() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    try {
        LogFilePath = TempFolder() + L"TarnuDBInstallLog_" + TimeStamp(now) + L".log";
    } catch (const Error&) {
        // No temporary folder, no log path: the run then ends before its first step. A bare
        // file name would put the log in whatever the current directory is.
    }
}

InstallMan::~InstallMan() { CloseLog(); }

void InstallMan::SetStatus(const std::wstring& message) {
    auto handlers = SetStatusMessage.Snapshot();
    if (!handlers || handlers->empty()) return;
    SetStatusMessageEventArgs args(message);
    for (const auto& handler : *handlers) handler(*this, args);
}

void InstallMan::WriteLogLine(const std::wstring& line) {
    if (!LogWriter) return;
    if (Seams.BeforeLogLine) Seams.BeforeLogLine(line);
    LogWriter->WriteLine(line);
}

void InstallMan::Log(const std::wstring& message, bool showStatus) {
    {
        std::lock_guard lock(logLock_);
        WriteLogLine(message);
    }
    // Outside the lock: a handler may take its time or log itself.
    if (showStatus) SetStatus(message);
}

void InstallMan::LogError(const std::wstring& message) {
    std::lock_guard lock(logLock_);
    WriteLogLine(L"ERROR: " + message);
}

std::vector<InstallMan::ArgInfo> InstallMan::GetServicePasswordArgs() const {
    if (!ServicePassword || ServicePassword->empty()) return {};
    return {ArgInfo{L"-P", false}, ArgInfo{*ServicePassword, true}};
}

bool InstallMan::OpenLog() noexcept {
    try {
        std::lock_guard lock(logLock_);
        LogWriter.reset();
        if (LogFilePath.empty()) return false;
        LogWriter = std::make_unique<LogFileWriter>(LogFilePath);
        return true;
    } catch (...) {
        // Whatever the failure, running out of memory included, the run has no log.
        return false;
    }
}

bool InstallMan::IsLogOpen() {
    std::lock_guard lock(logLock_);
    return LogWriter != nullptr;
}

void InstallMan::CloseLog() noexcept {
    std::unique_ptr<LogFileWriter> writer;
    {
        std::lock_guard lock(logLock_);
        writer = std::move(LogWriter);
    }
    if (!writer) return;
    try {
        writer->Close();
    } catch (...) {
        // A failure while closing leaves the outcome as it was.
    }
}

LogFileWriter::LogFileWriter(const std::wstring& path, WriteFileFn write) : write_(write) {
    file_.reset(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file_) ThrowLastError();
    chars_.reserve(kCharBufferSize);
    bytes_.reserve(kByteBufferSize);
}

LogFileWriter::~LogFileWriter() {
    try {
        if (file_) Close();
    } catch (...) {
    }
}

void LogFileWriter::WriteLine(std::wstring_view text) {
    if (!file_) throw ObjectDisposedError(L"Cannot write to a closed log.");
    // The whole line and its break go into the buffer before anything is written out: a write
    // that fails leaves the text buffered for the next one, so no line is cut short or glued to
    // another. Reserving first makes the two appends all or nothing.
    chars_.reserve(chars_.size() + text.size() + 2);
    chars_.append(text);
    chars_.append(L"\r\n");
    if (chars_.size() < kCharBufferSize) return;
    MoveCharsToBytes();
    WriteBytes(false);
}

void LogFileWriter::MoveCharsToBytes() {
    // The buffer holds whole lines only, so a surrogate pair is never split. Should the
    // conversion fail, the text stays where it was.
    if (chars_.empty()) return;
    bytes_.append(WideToUtf8(chars_));
    chars_.clear();
}

void LogFileWriter::WriteBytes(bool final) {
    // Whole blocks only, except when closing. What a failed write leaves stays at the front of
    // the buffer and goes out first the next time.
    const size_t end = final ? bytes_.size() : bytes_.size() - bytes_.size() % kByteBufferSize;
    size_t offset = 0;
    while (offset < end) {
        DWORD block = static_cast<DWORD>(std::min(end - offset, kByteBufferSize));
        DWORD written = 0;
        if (!write_(file_.get(), bytes_.data() + offset, block, &written, nullptr)) {
            DWORD error = GetLastError();
            bytes_.erase(0, offset);
            throw Win32Error(error);
        }
        // A write that succeeds with nothing written would have this loop spin for ever; it is
        // a failed write like any other, and the text stays buffered.
        if (written == 0) {
            bytes_.erase(0, offset);
            throw Win32Error(ERROR_WRITE_FAULT);
        }
        offset += written;
    }
    bytes_.erase(0, offset);
}

void LogFileWriter::Close() {
    if (!file_) return;
    try {
        MoveCharsToBytes();
        WriteBytes(true);
    } catch (...) {
        file_.reset();
        throw;
    }
    file_.reset();
}

}  // namespace Tarnu::TarnuDB::Installer
