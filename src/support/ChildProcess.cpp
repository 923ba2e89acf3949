/*
 * Starts child programs whose standard output and standard error go into pipes, and keeps the
 * started process. Start quotes each argument with AppendArgument inside BuildCommandLine, then
 * creates both pipes and calls CreateProcessW while holding StartLock, so only that child inherits
 * the write ends. It then closes those ends and wraps the read ends in ProcessOutputReader objects
 * that decode with the console output code page. The resulting ChildProcess owns the process
 * handle, which WaitForExitAsync waits on and ExitCode reads.
 */
#include "ChildProcess.h"

#include "async/errors.h"
#include "async/threadpool.h"

#include <algorithm>
#include <cwchar>

namespace Tarnu::TarnuDB {

using Async::CancellationToken;
using Async::Task;

namespace {

// White space as the command-line rules count it: the C0 blanks, NEL, NBSP and every Unicode
// space, line or paragraph separator.
bool IsWhiteSpace(wchar_t c) noexcept {
    // Used both to trim the program name and to decide whether an argument must be quoted.
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Only BuildCommandLine calls this, on the program name: " prog.exe\t" becomes "prog.exe".
std::wstring_view Trim(std::wstring_view text) {
    while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
    return text;
}

// The system's text for a start failure; an image for another platform gets a plainer one.
std::wstring StartErrorText(DWORD code) {
    // Both codes mean the image cannot run on this machine, so a fixed sentence replaces the
    // system text.
    if (code == ERROR_BAD_EXE_FORMAT || code == ERROR_EXE_MACHINE_TYPE_MISMATCH)
        return L"The specified executable is not a valid application for this OS platform.";
    return Win32Error::SystemMessage(code);
}

// The first call returns the size needed, including the terminating NUL. The second call returns
// the length without it. An empty result means either call failed.
std::wstring CurrentDirectory() {
    DWORD size = GetCurrentDirectoryW(0, nullptr);
    if (size == 0) return {};
    std::wstring path(size, L'\0');
    DWORD length = GetCurrentDirectoryW(size, path.data());
    // If the directory grew between the two calls, the second call returns a size not below the
    // first, and the result is empty rather than cut short.
    path.resize(length < size ? length : 0);
    return path;
}

// A pipe whose read end stays with us, not inheritable, and whose write end goes to the child.
void CreateOutputPipe(UniqueHandle& readEnd, UniqueHandle& writeEnd) {
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof(inheritable);
    inheritable.bInheritHandle = TRUE;
    UniqueHandle inheritableRead;
    ThrowIfFalse(CreatePipe(inheritableRead.put(), writeEnd.put(), &inheritable, 0));
    HANDLE self = GetCurrentProcess();
    // Only this non-inheritable copy of the read end leaves the function. The inheritable original
    // closes when inheritableRead goes out of scope, so the child can inherit only the write end.
    ThrowIfFalse(DuplicateHandle(self, inheritableRead.get(), self, readEnd.put(), 0, FALSE, DUPLICATE_SAME_ACCESS));
}

}  // namespace

ChildProcess::ChildProcess(UniqueHandle process, std::shared_ptr<ProcessOutputReader> standardOutput,
                           std::shared_ptr<ProcessOutputReader> standardError)
    : process_(std::move(process)),
      standardOutput_(std::move(standardOutput)),
      standardError_(std::move(standardError)) {}

// A function-local static, created on first use and shared by every Start in the process.
std::mutex& ChildProcess::StartLock() noexcept {
    static std::mutex lock;
    return lock;
}

void ChildProcess::AppendArgument(std::wstring& commandLine, std::wstring_view argument) {
    bool plain = !argument.empty() &&
                 std::none_of(argument.begin(), argument.end(), [](wchar_t c) { return c == L'"' || IsWhiteSpace(c); });
    if (plain) {
        commandLine += argument;
        return;
    }
    commandLine += L'"';
    size_t i = 0;
    while (i < argument.size()) {
        wchar_t c = argument[i++];
        if (c == L'\\') {
            size_t run = 1;
            while (i < argument.size() && argument[i] == L'\\') {
                ++i;
                ++run;
            }
            if (i == argument.size()) {
                commandLine.append(2 * run, L'\\');  // before the closing quote
            } else if (argument[i] == L'"') {
                // The doubled run gives back the run itself, and the extra backslash escapes the
                // quote that follows.
                commandLine.append(2 * run + 1, L'\\');
                commandLine += L'"';
                ++i;
            } else {
                commandLine.append(run, L'\\');
            }
        } else if (c == L'"') {
            // A quote with no backslashes before it needs only one escaping backslash.
            commandLine += L"\\\"";
        } else {
            commandLine += c;
        }
    }
    commandLine += L'"';
}

// The program name is trimmed and wrapped in quotes without AppendArgument's escaping. A name
// already in quotes is kept as given: " p.exe " gives "p.exe", and "C:\a b\p.exe" stays unchanged.
// Each argument follows after one blank.
std::wstring ChildProcess::BuildCommandLine(std::wstring_view fileName, const std::vector<std::wstring>& arguments) {
    std::wstring_view program = Trim(fileName);
    std::wstring commandLine;
    if (program.size() >= 2 && program.front() == L'"' && program.back() == L'"') {
        commandLine = program;
    } else {
        commandLine = L'"';
        commandLine += program;
        commandLine += L'"';
    }
    for (const std::wstring& argument : arguments) {
        commandLine += L' ';
        AppendArgument(commandLine, argument);
    }
    return commandLine;
}

std::shared_ptr<ChildProcess> ChildProcess::Start(const std::wstring& fileName, const std::vector<std::wstring>& arguments) {
    // An empty name fails before any pipe is made. A blank name passes this check and fails in
    // CreateProcessW.
    if (fileName.empty()) throw InvalidOperationError(L"Cannot start process because a file name has not been provided.");
    std::wstring commandLine = BuildCommandLine(fileName, arguments);
    // A windowed program has no console: 0, which the decoder takes as the ANSI code page.
    UINT codePage = GetConsoleOutputCP();

    UniqueHandle outputRead, errorRead, process;
    DWORD startError = ERROR_SUCCESS;
    {
        std::lock_guard lock(StartLock());
        UniqueHandle outputWrite, errorWrite;
        CreateOutputPipe(outputRead, outputWrite);
        CreateOutputPipe(errorRead, errorWrite);

        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);  // not ours: never closed here
        startup.hStdOutput = outputWrite.get();
        startup.hStdError = errorWrite.get();
        SECURITY_ATTRIBUTES processSecurity{};
        SECURITY_ATTRIBUTES threadSecurity{};
        PROCESS_INFORMATION info{};
        // With inheritance on, the child gets every inheritable handle in the process. The lock
        // keeps that set down to this child's pipe ends and the standard input handle.
        BOOL started = CreateProcessW(nullptr, commandLine.data(), &processSecurity, &threadSecurity, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info);
        // The error code is taken at once, before the handle resets below can change the thread's
        // last error.
        if (!started) startError = GetLastError();
        // The child's ends close here whatever happened, so our reads see the end of the
        // streams once the child (and whoever inherited them from it) lets go.
        outputWrite.reset();
        errorWrite.reset();
        if (started) {
            // The thread handle is not needed; only the process handle is kept.
            CloseHandle(info.hThread);
            process.reset(info.hProcess);
        }
    }
    if (!process) {
        // The exception is thrown after the lock is released. It carries the start error code, and
        // its text names the file, the current directory and StartErrorText's reason.
        throw Win32Error(startError, L"An error occurred trying to start process '" + fileName +
                                         L"' with working directory '" + CurrentDirectory() + L"'. " +
                                         StartErrorText(startError));
    }
    // Both readers use the code page read before the start, and each takes ownership of its read
    // end.
    auto output = std::make_shared<ProcessOutputReader>(std::move(outputRead), codePage);
    auto error = std::make_shared<ProcessOutputReader>(std::move(errorRead), codePage);
    return std::make_shared<ChildProcess>(std::move(process), std::move(output), std::move(error));
}

std::shared_ptr<ProcessOutputReader> ChildProcess::StandardOutput() const {
    // Start always supplies both readers; null can come only from a direct constructor call.
    if (!standardOutput_) throw InvalidOperationError(L"StandardOut has not been redirected or the process hasn't started yet.");
    return standardOutput_;
}

std::shared_ptr<ProcessOutputReader> ChildProcess::StandardError() const {
    if (!standardError_) throw InvalidOperationError(L"StandardError has not been redirected.");
    return standardError_;
}

Task<void> ChildProcess::WaitForExitAsync(CancellationToken token) {
    // The process handle stays owned by this object, so the object must outlive the wait.
    Async::WaitForHandle exited(process_.get(), std::move(token));
    co_await exited;
}

std::int32_t ChildProcess::ExitCode() const {
    DWORD code = 0;
    // Asked before the process exits, GetExitCodeProcess reports STILL_ACTIVE (259) rather than
    // failing. Codes above 2147483647 turn negative: 0xC0000005 gives -1073741819.
    ThrowIfFalse(GetExitCodeProcess(process_.get(), &code));
    return static_cast<std::int32_t>(code);
}

}  // namespace Tarnu::TarnuDB
