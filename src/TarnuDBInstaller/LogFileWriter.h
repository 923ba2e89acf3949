// The run's log file: UTF-8 without byte-order mark, CR LF after each line, buffered in blocks
// (1,024 characters, then 4,096 bytes) rather than flushed per line. Not thread-safe.
#pragma once

#include "async/handles.h"

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace Tarnu::TarnuDB::Installer {

class LogFileWriter {
public:
    static constexpr size_t kCharBufferSize = 1024;
    static constexpr size_t kByteBufferSize = 4096;

    // The call that writes a block to the file; WriteFile, or a test's stand-in.
    using WriteFileFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

    // Creates the file anew (GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS). Throws Win32Error.
    explicit LogFileWriter(const std::wstring& path, WriteFileFn write = &WriteFile);
    ~LogFileWriter();
    LogFileWriter(const LogFileWriter&) = delete;
    LogFileWriter& operator=(const LogFileWriter&) = delete;

    // Appends the text and CR LF. Throws Win32Error when a block cannot be written; the line
    // stays buffered all the same, and what was not written goes out with the next block.
    void WriteLine(std::wstring_view text);
    // Writes out both buffers and closes the file. Throws on a failed write; closes anyway.
    void Close();

private:
    void MoveCharsToBytes();
    void WriteBytes(bool final);

    UniqueFile file_;
    WriteFileFn write_;
    std::wstring chars_;
    std::string bytes_;
};

}  // namespace Tarnu::TarnuDB::Installer
