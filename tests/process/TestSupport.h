// Shared helpers of the process tests: the child program, hex texts, bounded waits, logs.
#pragma once

#include "async/errors.h"
#include "async/handles.h"
#include "async/task.h"
#include "async/threadpool.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <optional>
#include <string>
#include <vector>

namespace ProcessTest {

inline std::wstring ExeFolder() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

inline std::wstring ChildPath() { return ExeFolder() + L"child_fixture.exe"; }

inline std::wstring Hex(const std::wstring& text) {
    std::wstring out;
    wchar_t digits[8];
    for (wchar_t c : text) {
        swprintf(digits, 8, L"%04x", static_cast<unsigned>(c));
        out += digits;
    }
    return out;
}

inline std::wstring FromHex(const std::wstring& hex) {
    std::wstring out;
    for (size_t i = 0; i + 4 <= hex.size(); i += 4)
        out += static_cast<wchar_t>(std::wcstoul(hex.substr(i, 4).c_str(), nullptr, 16));
    return out;
}

// The encoding name the child takes for the code page our readers decode with.
inline std::wstring ConsoleEncoding() { return L"cp" + std::to_wstring(GetConsoleOutputCP()); }

// A named manual-reset event that a child can wait for; set on destruction so no child is left
// waiting.
class ReleaseEvent {
public:
    ReleaseEvent() {
        static std::atomic<int> counter{0};
        name_ = L"tarnu-process-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
        event_.reset(CreateEventW(nullptr, TRUE, FALSE, name_.c_str()));
    }
    ~ReleaseEvent() { Set(); }
    const std::wstring& Name() const { return name_; }
    void Set() { if (event_) SetEvent(event_.get()); }

private:
    std::wstring name_;
    Tarnu::UniqueHandle event_;
};

// Waits for a task with a bound. A task that does not end within it would keep using objects
// of the test, so the test program ends at once instead of hanging.
template <class T>
T WaitBounded(Tarnu::Async::Task<T> task, DWORD ms = 20000) {
    Tarnu::UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::exception_ptr error;
    std::optional<T> value;
    auto waiter = Tarnu::Async::detail::AwaitAndSignal(std::move(task), &value, &error, done.get());
    if (WaitForSingleObject(done.get(), ms) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "FATAL: an operation did not end within %lu ms\n", static_cast<unsigned long>(ms));
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 97);
    }
    if (error) std::rethrow_exception(error);
    return std::move(*value);
}

inline void WaitBounded(Tarnu::Async::Task<void> task, DWORD ms = 20000) {
    Tarnu::UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::exception_ptr error;
    auto waiter = Tarnu::Async::detail::AwaitAndSignalVoid(std::move(task), &error, done.get());
    if (WaitForSingleObject(done.get(), ms) != WAIT_OBJECT_0) {
        std::fprintf(stderr, "FATAL: an operation did not end within %lu ms\n", static_cast<unsigned long>(ms));
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 97);
    }
    if (error) std::rethrow_exception(error);
}

// A fresh folder for this test program's files.
inline std::wstring TestFolder() {
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    std::wstring folder = std::wstring(temp) + L"tarnu-process-tests-" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

inline std::wstring UniquePath(const std::wstring& stem) {
    static std::atomic<int> counter{0};
    return TestFolder() + stem + L"-" + std::to_wstring(++counter);
}

inline std::string ReadBytes(const std::wstring& path) {
    Tarnu::UniqueFile file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return {};
    std::string bytes;
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(file.get(), buffer, sizeof(buffer), &n, nullptr) && n > 0) bytes.append(buffer, n);
    return bytes;
}

// The log's lines: UTF-8 split at CR LF; a final CR LF gives no empty last line.
inline std::vector<std::wstring> ReadLogLines(const std::wstring& path) {
    std::wstring text = Tarnu::Utf8ToWide(ReadBytes(path));
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(L"\r\n", start);
        if (end == std::wstring::npos) break;
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

}  // namespace ProcessTest
