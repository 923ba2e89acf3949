#include "InstallMan.h"
#include "EngineFiles.h"
#include "LogFileWriter.h"

#include "async/errors.h"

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
    std::wstring folder;
    try {
        folder = TempFolder();
    } catch (const Error&) {
        // No temporary folder: the log cannot be created, and the run will say so by failing.
    }
    LogFilePath = folder + L"TarnuDBInstallLog_" + TimeStamp(now) + L".log";
}

InstallMan::~InstallMan() { CloseLog(); }

void InstallMan::SetStatus(const std::wstring& message) {
    auto handlers = SetStatusMessage.Snapshot();
    if (!handlers || handlers->empty()) return;
    SetStatusMessageEventArgs args(message);
    for (const auto& handler : *handlers) handler(*this, args);
}

void InstallMan::Log(const std::wstring& message, bool showStatus) {
    {
        std::lock_guard lock(logLock_);
        if (LogWriter) LogWriter->WriteLine(message);
    }
    // Outside the lock: a handler may take its time or log itself.
    if (showStatus) SetStatus(message);
}

void InstallMan::LogError(const std::wstring& message) {
    std::lock_guard lock(logLock_);
    if (LogWriter) LogWriter->WriteLine(L"ERROR: " + message);
}

std::vector<InstallMan::ArgInfo> InstallMan::GetServicePasswordArgs() const {
    if (!ServicePassword || ServicePassword->empty()) return {};
    return {ArgInfo{L"-P", false}, ArgInfo{*ServicePassword, true}};
}

bool InstallMan::OpenLog() {
    std::lock_guard lock(logLock_);
    try {
        LogWriter = std::make_unique<LogFileWriter>(LogFilePath);
        return true;
    } catch (const Error&) {
        LogWriter.reset();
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

LogFileWriter::LogFileWriter(const std::wstring& path) {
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
    Append(text);
    Append(L"\r\n");
}

void LogFileWriter::Append(std::wstring_view text) {
    while (!text.empty()) {
        size_t room = kCharBufferSize - chars_.size();
        size_t take = std::min(room, text.size());
        chars_.append(text.substr(0, take));
        text.remove_prefix(take);
        if (chars_.size() == kCharBufferSize) FlushChars(false);
    }
}

void LogFileWriter::FlushChars(bool final) {
    if (chars_.empty()) return;
    // Keep a trailing high surrogate for the next block, so a pair is never split.
    size_t count = chars_.size();
    if (!final && count > 0 && IS_HIGH_SURROGATE(chars_[count - 1])) --count;
    std::string utf8 = WideToUtf8(std::wstring_view(chars_.data(), count));
    chars_.erase(0, count);
    std::string_view rest(utf8);
    while (!rest.empty()) {
        size_t room = kByteBufferSize - bytes_.size();
        size_t take = std::min(room, rest.size());
        bytes_.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (bytes_.size() == kByteBufferSize) FlushBytes();
    }
}

void LogFileWriter::FlushBytes() {
    size_t offset = 0;
    while (offset < bytes_.size()) {
        DWORD written = 0;
        if (!WriteFile(file_.get(), bytes_.data() + offset, static_cast<DWORD>(bytes_.size() - offset), &written, nullptr)) {
            DWORD error = GetLastError();
            bytes_.erase(0, offset);
            throw Win32Error(error);
        }
        offset += written;
    }
    bytes_.clear();
}

void LogFileWriter::Close() {
    if (!file_) return;
    try {
        FlushChars(true);
        FlushBytes();
    } catch (...) {
        file_.reset();
        throw;
    }
    file_.reset();
}

}  // namespace Tarnu::TarnuDB::Installer
