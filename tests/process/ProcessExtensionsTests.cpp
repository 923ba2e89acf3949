// The exit wait and its readers, against real pipes and the child program.
#include "TestSupport.h"

#include "async/cancellation.h"
#include "support/ProcessExtensions.h"

#include <mutex>

using namespace Tarnu;
using namespace Tarnu::Async;
using namespace Tarnu::TarnuDB;
using namespace ProcessTest;

namespace {

// Gathers what the two handlers receive, plus the id of the thread behind each call. One mutex
// guards all three vectors because the output and error handlers may run at the same time on
// different threads.
struct Collected {
    std::mutex lock;
    std::vector<std::wstring> output;
    std::vector<std::wstring> error;
    std::vector<DWORD> threads;
};

// Returns a handler that appends each line to the error or output list under the lock and records
// the calling thread. It captures the Collected by reference, so that object must outlive the wait
// that uses the handler.
ProcessExtensions::LineHandler Into(Collected& c, bool error) {
    return [&c, error](const std::wstring& line) {
        std::lock_guard guard(c.lock);
        (error ? c.error : c.output).push_back(line);
        c.threads.push_back(GetCurrentThreadId());
    };
}

// Every test drives the same child program, found by ChildPath; what it does comes entirely from
// the arguments.
std::shared_ptr<ChildProcess> StartChild(const std::vector<std::wstring>& args) {
    return ChildProcess::Start(ChildPath(), args);
}

// One write the child makes: to standard error if toError is set, otherwise to standard output, in
// the named encoding.
struct Write {
    bool toError;
    std::wstring encoding;
    std::wstring text;
};

// Builds a child command of "run" followed by three arguments per write: the stream ("out" or
// "err"), the encoding name, and the text passed through Hex. For example, {false, L"utf8",
// L"a\r"} adds "out", "utf8", Hex(L"a\r").
std::vector<std::wstring> Script(const std::vector<Write>& writes) {
    std::vector<std::wstring> args{L"run"};
    for (const Write& w : writes) {
        args.push_back(w.toError ? L"err" : L"out");
        args.push_back(w.encoding);
        args.push_back(Hex(w.text));
    }
    return args;
}

// Taken from the same system clock that GetProcessTimes uses for the exit time, so the two can be
// subtracted.
FILETIME SystemTimeNow() {
    FILETIME now;
    GetSystemTimePreciseAsFileTime(&now);
    return now;
}

// A FILETIME counts 100-nanosecond ticks in two 32-bit halves. The halves are joined into one
// 64-bit count and divided by 10,000 to give milliseconds, so 25,000,000 ticks become 2,500 ms.
ULONGLONG FileTimeMs(const FILETIME& time) {
    return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10'000;
}

}  // namespace

TEST(SafeWaitForExitAsync, HandsOnEveryLineInEachEncoding) {
    const std::wstring smile = L"\U0001F600";
    struct Case {
        const char* name;
        std::vector<Write> writes;
        std::vector<std::wstring> output;
        std::vector<std::wstring> error;
    };
    // The cases treat CR LF, a lone LF and a lone CR each as one line break. A trailing line with
    // no break is still delivered, and an empty line between two breaks is kept. In the last case,
    // a CR that ends one write and an LF that starts the next give one break, not an extra empty
    // line.
    std::vector<Case> cases = {
        {"console code page, no final break",
         {{false, ConsoleEncoding(), L"alpha\r\nbeta\ngamma\rdelta"}, {true, ConsoleEncoding(), L"oops\r\n"}},
         {L"alpha", L"beta", L"gamma", L"delta"},
         {L"oops"}},
        {"UTF-8 with mark, empty line, no final break",
         {{false, L"utf8bom", L"h\u00E9llo w\u00F6rld \u20AC" + smile + L"\r\n\r\nlast"}},
         {L"h\u00E9llo w\u00F6rld \u20AC" + smile, L"", L"last"},
         {}},
        {"UTF-16 LE with mark on both streams",
         {{true, L"utf16lebom", L"\u00FCn\u00EFcode\nzwei\n"}, {false, L"utf16lebom", L"\u65E5\u672C" + smile}},
         {L"\u65E5\u672C" + smile},
         {L"\u00FCn\u00EFcode", L"zwei"}},
        {"UTF-16 BE and UTF-32 with marks",
         {{false, L"utf16bebom", L"big\r\nend"}, {true, L"utf32lebom", L"wide " + smile + L"\r\n"}},
         {L"big", L"end"},
         {L"wide " + smile}},
        {"UTF-32 BE with mark",
         {{false, L"utf32bebom", L"x\ny\r\n"}},
         {L"x", L"y"},
         {}},
        {"CR and LF in separate writes",
         {{false, L"utf8bom", L"a\r"}, {false, L"utf8", L"\nb\r"}, {false, L"utf8", L"\nc"}},
         {L"a", L"b", L"c"},
         {}},
    };
    for (const Case& c : cases) {
        Collected collected;
        auto process = StartChild(Script(c.writes));
        // The empty braces pass a token that is never cancelled.
        WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false), Into(collected, true), {}));
        EXPECT_EQ(collected.output, c.output) << c.name;
        EXPECT_EQ(collected.error, c.error) << c.name;
        EXPECT_EQ(process->ExitCode(), 0) << c.name;
    }
}

TEST(SafeWaitForExitAsync, LargeOutputArrivesWholeAndInOrderOffTheCallersThread) {
    Collected collected;
    // The flood writes 3000 lines of 98 'x' characters to standard output, then "end" with no
    // final break. That is why 3001 lines are expected.
    auto process = StartChild({L"run", L"flood", L"out", L"3000", L"out", L"utf8", Hex(L"end")});
    WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false), Into(collected, true), {}));
    ASSERT_EQ(collected.output.size(), 3001u);
    for (size_t i = 0; i < 3000; ++i) ASSERT_EQ(collected.output[i], std::wstring(98, L'x')) << i;
    EXPECT_EQ(collected.output.back(), L"end");
    // Each handler call recorded a thread other than the test's own, so lines are handed on from
    // reader threads rather than from the caller.
    for (DWORD thread : collected.threads) EXPECT_NE(thread, GetCurrentThreadId());
}

TEST(SafeWaitForExitAsync, AnEmptyWriteDoesNotEndTheStream) {
    // After the empty write, more than the pipe holds: a reader that took it for the end would
    // leave the child blocked in its write, and the wait would never end.
    Collected collected;
    auto process = StartChild({L"run", L"out", L"utf8", Hex(L"before\r\n"), L"empty", L"out", L"empty", L"err",
                               L"flood", L"out", L"1000", L"err", L"utf8", Hex(L"e\n"), L"out", L"utf8", Hex(L"after"),
                               L"exit", L"0"});
    WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false), Into(collected, true), {}));
    // The 1002 lines are "before", the 1000 flood lines and "after". The empty writes add no line.
    ASSERT_EQ(collected.output.size(), 1002u);
    EXPECT_EQ(collected.output.front(), L"before");
    for (size_t i = 1; i <= 1000; ++i) ASSERT_EQ(collected.output[i], std::wstring(98, L'x')) << i;
    EXPECT_EQ(collected.output.back(), L"after");
    EXPECT_EQ(collected.error, std::vector<std::wstring>{L"e"});
}

TEST(SafeWaitForExitAsync, AProgramThatWritesNothing) {
    Collected collected;
    // With no output at all, the wait still completes, and the child's own exit code of 3 comes
    // through.
    auto process = StartChild({L"run", L"exit", L"3"});
    WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false), Into(collected, true), {}));
    EXPECT_TRUE(collected.output.empty());
    EXPECT_TRUE(collected.error.empty());
    EXPECT_EQ(process->ExitCode(), 3);
}

TEST(SafeWaitForExitAsync, AGrandchildHoldingThePipeDoesNotHangTheWait) {
    ReleaseEvent release;
    Collected collected;
    // The child starts a holder that keeps the pipe open until the release event is set or 60,000
    // ms pass, and then writes "late". The child itself writes "early" and an unfinished
    // "partial", then exits with 0.
    auto process = StartChild({L"run", L"holder", release.Name(), L"60000", Hex(L"late\r\n"), L"out", L"utf8",
                               Hex(L"early\r\npartial"), L"exit", L"0"});
    WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false), Into(collected, true), {}));
    const ULONGLONG done = FileTimeMs(SystemTimeNow());
    EXPECT_EQ(process->ExitCode(), 0);
    // The unfinished last line already read is handed on when the readers are stopped.
    const std::vector<std::wstring> expected{L"early", L"partial"};
    EXPECT_EQ(collected.output, expected);
    // The readers get the grace period after the exit before they are stopped. The exit time
    // is the system's own record, taken before anyone could see the exit, so a slow machine
    // only widens the span; only readers cut off early shorten it (a timer may fire a tick
    // early).
    FILETIME created, exited, kernel, user;
    ASSERT_TRUE(GetProcessTimes(process->Handle(), &created, &exited, &kernel, &user));
    const ULONGLONG exitedMs = FileTimeMs(exited);
    ASSERT_GE(done, exitedMs);
    EXPECT_GE(done - exitedMs, 200u);
    // Against a hang only: the grandchild holds the pipe for a minute.
    EXPECT_LT(done - exitedMs, 15000u);
    // What the grandchild writes later is never read.
    release.Set();
    // Gives the released grandchild time to write "late". The lock is taken because a reader
    // thread that had not been stopped could still be appending.
    Sleep(300);
    std::lock_guard guard(collected.lock);
    EXPECT_EQ(collected.output, expected);
}

TEST(SafeWaitForExitAsync, CancellationBeforeTheExitFailsAndLeavesTheProgramRunning) {
    ReleaseEvent release;
    Collected collected;
    auto process = StartChild({L"run", L"out", L"utf8", Hex(L"started\n"), L"wait", release.Name(), L"60000", L"exit", L"7"});
    CancellationTokenSource source;
    // The token is cancelled 500 ms in, while the child sits waiting on the release event, so it
    // fires before the exit.
    source.CancelAfter(500);
    ULONGLONG start = GetTickCount64();
    EXPECT_THROW(WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false),
                                                                        Into(collected, true), source.Token())),
                 OperationCanceledError);
    EXPECT_LT(GetTickCount64() - start, 15000u);
    // The program was not ended: released, it exits with its own code.
    EXPECT_EQ(WaitForSingleObject(process->Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    release.Set();
    ASSERT_EQ(WaitForSingleObject(process->Handle(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(process->ExitCode(), 7);
}

TEST(SafeWaitForExitAsync, AFailingHandlerEndsOnlyItsStreamAndTheChildNeverBlocks) {
    Collected collected;
    std::atomic<int> errorCalls{0};
    // Throws on the first error line. errorCalls ending at 1 shows that e2, e3 and the flood are
    // never handed to it. Meanwhile output keeps flowing with o1 to o3, and the wait completes
    // without throwing.
    ProcessExtensions::LineHandler failing = [&](const std::wstring&) {
        ++errorCalls;
        throw IoError(L"handler failed");
    };
    // 2 MB after the failure: a reader that stopped reading would leave the child blocked in
    // its write for ever.
    auto process = StartChild({L"run", L"err", L"utf8", Hex(L"e1\r\ne2\r\ne3\r\n"), L"out", L"utf8",
                               Hex(L"o1\r\no2\r\n"), L"flood", L"err", L"20000", L"out", L"utf8", Hex(L"o3"),
                               L"exit", L"0"});
    WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false), failing, {}));
    EXPECT_EQ(errorCalls.load(), 1);
    EXPECT_EQ(collected.output, (std::vector<std::wstring>{L"o1", L"o2", L"o3"}));
}

TEST(SafeWaitForExitAsync, MissingArgumentsFailTheOperationNamingThem) {
    Collected collected;
    auto process = StartChild({L"run", L"out", L"utf8", Hex(L"x\r\n"), L"exit", L"0"});
    struct Case {
        std::shared_ptr<ChildProcess> process;
        ProcessExtensions::LineHandler output;
        ProcessExtensions::LineHandler error;
        const wchar_t* name;
    };
    std::vector<Case> cases = {
        {nullptr, Into(collected, false), Into(collected, true), L"process"},
        {process, nullptr, Into(collected, true), L"outputReceived"},
        {process, Into(collected, false), nullptr, L"errorReceived"},
    };
    for (const Case& c : cases) {
        Task<void> task;
        // A null argument does not make the call itself throw. The ArgumentNullError only surfaces
        // when the returned task is awaited, and its ParamName must match the case's name.
        ASSERT_NO_THROW(task = ProcessExtensions::SafeWaitForExitAsync(c.process, c.output, c.error, {}));
        try {
            WaitBounded(std::move(task));
            ADD_FAILURE() << "no failure for " << WideToUtf8(c.name);
        } catch (const ArgumentNullError& e) {
            EXPECT_EQ(e.ParamName(), c.name);
        }
    }
    // No reader was started: the line the child printed was handed to nobody.
    ASSERT_EQ(WaitForSingleObject(process->Handle(), 10000), WAIT_OBJECT_0);
    // The child has exited. The pause gives any reader that might have started time to hand on
    // "x"; the list must still be empty.
    Sleep(300);
    std::lock_guard guard(collected.lock);
    EXPECT_TRUE(collected.output.empty());
}

TEST(SafeWaitForExitAsync, AStreamThatWasNotRedirectedFails) {
    UniqueHandle read, write;
    ASSERT_TRUE(CreatePipe(read.put(), write.put(), nullptr, 0));
    write.reset();
    UniqueHandle self;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), self.put(), 0, FALSE,
                                DUPLICATE_SAME_ACCESS));
    // The "process" is a duplicate handle to this test process, which does not exit during the
    // test. Its output reader sits on a pipe whose write end is already closed, with code page
    // 65001 (UTF-8), and standard error is null. The wait must therefore fail with
    // InvalidOperationError before it ever waits for an exit, or the test would hang.
    auto process = std::make_shared<ChildProcess>(std::move(self),
                                                  std::make_shared<ProcessOutputReader>(std::move(read), 65001), nullptr);
    Collected collected;
    EXPECT_THROW(WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false),
                                                                        Into(collected, true), {})),
                 InvalidOperationError);
}

TEST(ChildProcess, OurPipeEndsAreNotInheritable) {
    auto process = StartChild({L"run", L"exit", L"0"});
    // Both pipe ends the parent reads from must lack HANDLE_FLAG_INHERIT, so that processes
    // started later do not receive them.
    for (const auto& reader : {process->StandardOutput(), process->StandardError()}) {
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(reader->Handle(), &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
    }
    Collected collected;
    // Waits for the child anyway, so its output is drained and it exits before the test ends.
    WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false), Into(collected, true), {}));
}

TEST(SafeWaitForExitAsync, AProgramThatHasAlreadyExitedStillHasItsLinesRead) {
    Collected collected;
    auto process = StartChild({L"run", L"out", L"utf8", Hex(L"one\r\ntwo"), L"err", L"utf8", Hex(L"three\n"), L"exit", L"5"});
    // The child has exited before the call. The extra 100 ms lets it finish completely. Its lines
    // still sit in the pipes and must all be delivered, including "two", which has no final break.
    ASSERT_EQ(WaitForSingleObject(process->Handle(), 10000), WAIT_OBJECT_0);
    Sleep(100);
    WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false), Into(collected, true), {}));
    EXPECT_EQ(collected.output, (std::vector<std::wstring>{L"one", L"two"}));
    EXPECT_EQ(collected.error, std::vector<std::wstring>{L"three"});
    EXPECT_EQ(process->ExitCode(), 5);
}

TEST(SafeWaitForExitAsync, ATokenCancelledBeforeTheCallFailsTheWait) {
    ReleaseEvent release;
    Collected collected;
    auto process = StartChild({L"run", L"out", L"utf8", Hex(L"x\r\n"), L"wait", release.Name(), L"60000", L"exit", L"4"});
    CancellationTokenSource source;
    // Cancelled before the call: the wait fails at once. Afterwards the child, once released,
    // exits with its own code of 4, which shows it was not ended.
    source.Cancel();
    EXPECT_THROW(WaitBounded(ProcessExtensions::SafeWaitForExitAsync(process, Into(collected, false),
                                                                        Into(collected, true), source.Token())),
                 OperationCanceledError);
    release.Set();
    ASSERT_EQ(WaitForSingleObject(process->Handle(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(process->ExitCode(), 4);
}
