/*
 * Tests for the async library: tasks and completion sources, thread-pool waits and delays,
 * cancellation, events, error text and handle wrappers. Most task tests start a coroutine that
 * suspends on a TaskCompletionSource, complete the source from another thread, and then compare
 * thread ids recorded before and after the await. BlockingWait reads the final result or rethrows
 * the stored failure. Several checks read state right after join or a completing call, so they
 * expect continuations to run synchronously inside the call that completes the source.
 */
#include "async/completion_source.h"
#include "async/errors.h"
#include "async/event.h"
#include "async/handles.h"
#include "async/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace Tarnu;
using namespace Tarnu::Async;

namespace {

// Thread ids seen just before and just after the await; zero means that point was not reached.
struct ThreadRecord {
    DWORD before = 0;
    DWORD after = 0;
};

// The record must outlive the coroutine, since it is written after resumption; the result is one
// more than the inner value, so 41 comes back as 42.
Task<int> AwaitSource(Task<int> inner, ThreadRecord* record) {
    record->before = GetCurrentThreadId();
    int value = co_await std::move(inner);
    record->after = GetCurrentThreadId();
    co_return value + 1;
}

// Manual reset by default, so one SetEvent satisfies every later wait on the same event. A failed
// creation is flagged but the empty handle is still returned.
UniqueHandle MakeEvent(bool manualReset = true) {
    UniqueHandle e(CreateEventW(nullptr, manualReset, FALSE, nullptr));
    EXPECT_TRUE(static_cast<bool>(e));
    return e;
}

}  // namespace

// The coroutine runs up to its first await on the test thread, which sets record.before, and then
// suspends because the source is not yet complete.
TEST(Task, ContinuationRunsOnTheCompletingThread) {
    TaskCompletionSource<int> source;
    ThreadRecord record;
    Task<int> outer = AwaitSource(source.GetTask(), &record);
    EXPECT_FALSE(outer.IsCompleted());

    DWORD completer = 0;
    bool completedWithinSet = false;
    // Captures by reference; completer is only read after join.
    std::thread t([&] {
        completer = GetCurrentThreadId();
        source.TrySetResult(41);
        // The continuation already ran, synchronously, before TrySetResult returned.
        completedWithinSet = outer.IsCompleted();
    });
    t.join();
    EXPECT_TRUE(completedWithinSet);
    EXPECT_NE(record.before, completer);
    EXPECT_EQ(record.after, completer);
    EXPECT_EQ(BlockingWait(std::move(outer)), 42);
}

// FromResult gives an already completed task, so the await does not suspend and both ids are the
// caller's: 9 comes out as 10.
TEST(Task, AwaitingACompletedTaskContinuesAtOnceOnTheAwaitingThread) {
    ThreadRecord record;
    Task<int> outer = AwaitSource(FromResult(9), &record);
    ASSERT_TRUE(outer.IsCompleted());
    EXPECT_EQ(record.before, GetCurrentThreadId());
    EXPECT_EQ(record.after, GetCurrentThreadId());
    EXPECT_EQ(BlockingWait(std::move(outer)), 10);
}

namespace {
// The unreachable co_return makes this a coroutine, so the throw happens in its body and reaches
// the awaiter through the task.
Task<int> Throws() {
    throw InvalidDataError(L"bad bytes");
    co_return 0;
}
// The awaited failure is caught here: "bad bytes" becomes "caught: bad bytes".
Task<std::wstring> CatchesFromInner() {
    try {
        int v = co_await Throws();
        co_return std::to_wstring(v);
    } catch (const InvalidDataError& e) {
        co_return L"caught: " + e.Message();
    }
}
}  // namespace

TEST(Task, ExceptionReachesTheAwaiter) {
    EXPECT_EQ(BlockingWait(CatchesFromInner()), L"caught: bad bytes");
    EXPECT_THROW(BlockingWait(Throws()), InvalidDataError);

    // A source completes at most once: after the exception, TrySetResult returns false and the
    // task stays faulted.
    TaskCompletionSource<void> source;
    Task<void> task = source.GetTask();
    EXPECT_TRUE(source.TrySetException(std::make_exception_ptr(TimeoutError())));
    EXPECT_FALSE(source.TrySetResult());  // completes once
    EXPECT_TRUE(task.IsFaulted());
    EXPECT_THROW(BlockingWait(std::move(task)), TimeoutError);
}

namespace {
// Each await is on a completed task and continues at once; 200,000 rounds would overflow the stack
// if each one nested a frame.
Task<void> LongSynchronousChain(int depth, int* count) {
    for (int i = 0; i < depth; ++i) {
        int v = co_await FromResult(1);
        *count += v;
    }
}

// Adds one per link: 20,000 links over a starting value of 0 give 20,000.
Task<int> ChainOnGate(Task<int> inner) {
    int v = co_await std::move(inner);
    co_return v + 1;
}
}  // namespace

TEST(Task, LongChainsDoNotGrowTheStack) {
    int count = 0;
    BlockingWait(LongSynchronousChain(200000, &count));
    EXPECT_EQ(count, 200000);

    // 20,000 suspended tasks completing one after another hand over by symmetric transfer.
    TaskCompletionSource<int> source;
    Task<int> chain = source.GetTask();
    // Each round wraps the previous chain, so the source's task is innermost and its completion
    // resumes all 20,000 links one after another on the completing thread.
    for (int i = 0; i < 20000; ++i) chain = ChainOnGate(std::move(chain));
    std::thread t([&] { source.TrySetResult(0); });  // fresh thread, default 1 MiB... of stack
    t.join();
    EXPECT_EQ(BlockingWait(std::move(chain)), 20000);
}

// The Task object is destroyed at the end of the block while its coroutine is still suspended; the
// test expects the coroutine to go on and store 5 when the source completes later.
TEST(Task, DroppedTaskKeepsRunningAndFreesItself) {
    TaskCompletionSource<int> source;
    std::atomic<int> seen{0};
    {
        ThreadRecord record;
        auto dropped = [](Task<int> inner, std::atomic<int>* out) -> Task<void> {
            int v = co_await std::move(inner);
            out->store(v);
        };
        Task<void> t = dropped(source.GetTask(), &seen);
    }
    source.TrySetResult(5);
    EXPECT_EQ(seen.load(), 5);
}

namespace {
// The thread on which the waiter went on after a broken promise; 0 for any other outcome.
Task<DWORD> ThreadOfBrokenPromise(Task<int> inner) {
    // Returns the resuming thread's id only when the await ended in BrokenPromiseError, and 0 for
    // a value or any other outcome.
    bool broken = false;
    try {
        int value = co_await std::move(inner);
        static_cast<void>(value);
    } catch (const BrokenPromiseError&) {
        broken = true;
    }
    co_return broken ? GetCurrentThreadId() : 0;
}
}  // namespace

// Destroying an uncompleted source resumes its suspended waiter on the destroying thread, so the
// reported id must equal that thread's.
TEST(TaskCompletionSource, DestroyedBeforeCompletingItFailsTheWaiters) {
    // A waiter suspended on the task goes on, on the destroying thread, with the failure.
    auto source = std::make_unique<TaskCompletionSource<int>>();
    Task<DWORD> waiter = ThreadOfBrokenPromise(source->GetTask());
    ASSERT_FALSE(waiter.IsCompleted());
    DWORD destroyer = 0;
    std::thread t([&] {
        destroyer = GetCurrentThreadId();
        source.reset();
    });
    t.join();
    ASSERT_TRUE(waiter.IsCompleted()) << "the waiter is still waiting";
    EXPECT_EQ(BlockingWait(std::move(waiter)), destroyer);

    // A task taken but not yet awaited fails as well.
    Task<void> taken;
    {
        // The source is destroyed before anyone awaits, so the taken task is already complete and
        // faulted.
        TaskCompletionSource<void> dropped;
        taken = dropped.GetTask();
    }
    ASSERT_TRUE(taken.IsCompleted());
    EXPECT_THROW(BlockingWait(std::move(taken)), BrokenPromiseError);
}

// A source that was completed before being destroyed leaves its result in the task.
TEST(TaskCompletionSource, OnlyAnUncompletedSourceBreaksItsPromise) {
    Task<int> completed;
    {
        TaskCompletionSource<int> source;
        completed = source.GetTask();
        EXPECT_TRUE(source.TrySetResult(3));
    }
    EXPECT_EQ(BlockingWait(std::move(completed)), 3);

    // Moving a source hands its promise on: the moved-from one breaks nothing.
    Task<void> moved;
    {
        TaskCompletionSource<void> first;
        moved = first.GetTask();
        // Move construction hands the promise on; the task stays pending.
        TaskCompletionSource<void> second(std::move(first));
        EXPECT_FALSE(moved.IsCompleted());
        TaskCompletionSource<void> third;
        // Move assignment does the same. At scope end third, second and first are destroyed in
        // that order; only third held the promise, and it was already completed.
        third = std::move(second);
        EXPECT_FALSE(moved.IsCompleted());
        EXPECT_TRUE(third.TrySetResult());
    }
    EXPECT_NO_THROW(BlockingWait(std::move(moved)));
}

namespace {
// WaitForHandle yields true when the handle is signalled; the returned id shows which thread
// resumed the coroutine.
Task<DWORD> WaitAndReportThread(HANDLE h, CancellationToken token) {
    bool signalled = co_await WaitForHandle(h, token);
    EXPECT_TRUE(signalled);
    co_return GetCurrentThreadId();
}
// An empty token never cancels; the wait yields false when ms elapse first.
Task<bool> WaitWithTimeout(HANDLE h, DWORD ms) {
    bool signalled = co_await WaitForHandle(h, {}, ms);
    co_return signalled;
}
Task<DWORD> DelayThenThread(DWORD ms, CancellationToken token) {
    co_await Delay(ms, token);
    co_return GetCurrentThreadId();
}
Task<DWORD> HopToPool() {
    co_await SwitchToThreadPool();
    co_return GetCurrentThreadId();
}
}  // namespace

// The event is manual-reset, so t2 finds it already signalled, and the test still expects
// resumption away from the caller.
TEST(ThreadPool, HandleWaitResumesOnAPoolThreadNotTheCaller) {
    UniqueHandle event = MakeEvent();
    Task<DWORD> t = WaitAndReportThread(event.get(), {});
    EXPECT_FALSE(t.IsCompleted());
    SetEvent(event.get());
    EXPECT_NE(BlockingWait(std::move(t)), GetCurrentThreadId());

    // Already signalled: still not resumed on the caller's thread.
    Task<DWORD> t2 = WaitAndReportThread(event.get(), {});
    EXPECT_NE(BlockingWait(std::move(t2)), GetCurrentThreadId());
}

// 50 ms on an unsignalled event times out and yields false; once signalled, the 5000 ms wait
// yields true.
TEST(ThreadPool, HandleWaitTimeOutYieldsFalse) {
    UniqueHandle event = MakeEvent();
    EXPECT_FALSE(BlockingWait(WaitWithTimeout(event.get(), 50)));
    SetEvent(event.get());
    EXPECT_TRUE(BlockingWait(WaitWithTimeout(event.get(), 5000)));
}

// The 20 ms sleep lets the wait begin before cancellation; t2 reuses the already cancelled source
// and must be complete on return.
TEST(ThreadPool, HandleWaitCancelledByToken) {
    UniqueHandle event = MakeEvent();
    CancellationTokenSource cts;
    Task<DWORD> t = WaitAndReportThread(event.get(), cts.Token());
    Sleep(20);
    EXPECT_FALSE(t.IsCompleted());
    cts.Cancel();
    EXPECT_THROW(BlockingWait(std::move(t)), OperationCanceledError);

    // A token cancelled before the wait begins fails it at once.
    Task<DWORD> t2 = WaitAndReportThread(event.get(), cts.Token());
    EXPECT_TRUE(t2.IsCompleted());
    EXPECT_THROW(BlockingWait(std::move(t2)), OperationCanceledError);
}

// A 60-second delay cancelled after 50 ms; the 30-second bound leaves room for a slow machine
// while still catching a delay that was not cut short.
TEST(ThreadPool, DelayEndsEarlyWhenItsTokenFires) {
    CancellationTokenSource cts;
    ULONGLONG start = GetTickCount64();
    Task<DWORD> t = DelayThenThread(60000, cts.Token());
    cts.CancelAfter(50);
    EXPECT_THROW(BlockingWait(std::move(t)), OperationCanceledError);
    EXPECT_LT(GetTickCount64() - start, 30000u);
}

TEST(ThreadPool, DelayAndHopResumeOnPoolThreads) {
    EXPECT_NE(BlockingWait(DelayThenThread(10, {})), GetCurrentThreadId());
    EXPECT_NE(BlockingWait(HopToPool()), GetCurrentThreadId());
}

// Each round uses a fresh event and source and races two threads; every wait must end with exactly
// one outcome, so the two counts add up to 200.
TEST(ThreadPool, ManyConcurrentWaitsRaceWithCancellation) {
    // Signal and cancel at nearly the same time: each wait ends exactly once, either way.
    int signalled = 0, cancelled = 0;
    for (int round = 0; round < 200; ++round) {
        UniqueHandle event = MakeEvent();
        CancellationTokenSource cts;
        Task<DWORD> t = WaitAndReportThread(event.get(), cts.Token());
        std::thread a([&] { SetEvent(event.get()); });
        std::thread b([&] { cts.Cancel(); });
        a.join();
        b.join();
        try {
            BlockingWait(std::move(t));
            ++signalled;
        } catch (const OperationCanceledError&) {
            ++cancelled;
        }
    }
    EXPECT_EQ(signalled + cancelled, 200);
}

// Unregister returns true for a callback that has not run; the second Cancel runs nothing again,
// so kept stays at 1 until the late registration.
TEST(Cancellation, RemovedRegistrationNeverRuns) {
    CancellationTokenSource cts;
    int ran = 0, kept = 0;
    auto removed = cts.Token().Register([&] { ++ran; });
    auto staying = cts.Token().Register([&] { ++kept; });
    EXPECT_TRUE(removed.Unregister());
    cts.Cancel();
    cts.Cancel();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(kept, 1);
    // Registering on a cancelled token runs the callback at once.
    auto late = cts.Token().Register([&] { ++kept; });
    EXPECT_EQ(kept, 2);
}

TEST(Cancellation, NoneTokenNeverCancels) {
    CancellationToken none;
    EXPECT_FALSE(none.CanBeCanceled());
    EXPECT_FALSE(none.IsCancellationRequested());
    EXPECT_NO_THROW(none.ThrowIfCancellationRequested());
}

// Round 0 cancels the first parent and round 1 the second; either one alone must cancel the linked
// source.
TEST(Cancellation, LinkedSourceFiresWithEitherParent) {
    for (int which = 0; which < 2; ++which) {
        CancellationTokenSource first, second;
        auto linked = CancellationTokenSource::CreateLinked(first.Token(), second.Token());
        EXPECT_FALSE(linked.IsCancellationRequested());
        (which == 0 ? first : second).Cancel();
        EXPECT_TRUE(linked.IsCancellationRequested());
        EXPECT_THROW(linked.Token().ThrowIfCancellationRequested(), OperationCanceledError);
    }
}

// The linked source is destroyed at the end of the block; the copied child token and its
// registration outlive it, yet the parent's cancellation no longer reaches them.
TEST(Cancellation, ReleasedLinkedSourceStopsListening) {
    CancellationTokenSource parent;
    CancellationToken childToken;
    int childCallbacks = 0;
    CancellationRegistration reg;
    {
        auto linked = CancellationTokenSource::CreateLinked(parent.Token(), CancellationToken::None());
        childToken = linked.Token();
        reg = childToken.Register([&] { ++childCallbacks; });
    }
    parent.Cancel();
    EXPECT_FALSE(childToken.IsCancellationRequested());
    EXPECT_EQ(childCallbacks, 0);
}

// The canceller thread runs the callback; the main thread spins until the callback has started,
// then Unregister must block until it finishes its 100 ms sleep, so finished is already true
// afterwards.
TEST(Cancellation, UnregisterWaitsForARunningCallback) {
    CancellationTokenSource cts;
    std::atomic<bool> inside{false}, finished{false};
    auto reg = cts.Token().Register([&] {
        inside = true;
        Sleep(100);
        finished = true;
    });
    std::thread canceller([&] { cts.Cancel(); });
    while (!inside) Sleep(1);
    reg.Unregister();
    EXPECT_TRUE(finished.load());
    canceller.join();
}

// For a raise of 3, the first handler records 31 and the second 32. In the second part, 8 threads
// each subscribe 100 handlers, so one raise must count 800.
TEST(Event, HandlersRunInSubscriptionOrderAndSubscribeIsThreadSafe) {
    Event<int> event;
    std::vector<int> calls;
    event.Subscribe([&](int v) { calls.push_back(v * 10 + 1); });
    event.Subscribe([&](int v) { calls.push_back(v * 10 + 2); });
    event.Raise(3);
    EXPECT_EQ(calls, (std::vector<int>{31, 32}));

    Event<> many;
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) many.Subscribe([&] { ++hits; });
        });
    for (auto& t : threads) t.join();
    many.Raise();
    EXPECT_EQ(hits.load(), 800);
}

// A code with no system text gives the fallback with the code in lower-case hexadecimal.
TEST(Errors, Win32ErrorCarriesCodeAndSystemText) {
    Win32Error e(ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(e.Code(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(e.Message().empty());
    EXPECT_NE(e.Message().back(), L'\n');
    EXPECT_EQ(Win32Error::SystemMessage(0x2abcdef1), L"Unknown error (0x2abcdef1)");
}

// SystemMessageFrom takes the text directly instead of asking the system, so the trimming rule can
// be tested on fixed inputs.
TEST(Errors, SystemMessageDropsEveryTrailingCharacterUpToBlank) {
    struct Case {
        DWORD code;
        std::wstring_view systemText;
        const wchar_t* message;
    };
    // The explicit length 19 keeps the embedded null and U+001F, which are trimmed like any other
    // trailing character up to U+0020.
    const Case cases[] = {
        {5, L"Access is denied.\r\n", L"Access is denied."},
        // Some system texts carry a blank before the closing line break.
        {5, L"Access is denied. \r\n", L"Access is denied."},
        {5, L"Access is denied.\t \r\n\r\n", L"Access is denied."},
        {5, L"Access is denied.\n", L"Access is denied."},
        {5, std::wstring_view(L"Access is denied.\0\x1f", 19), L"Access is denied."},
        {5, L"Access is denied.", L"Access is denied."},
        // Only the end is trimmed: leading blanks and inner line breaks stay.
        {5, L"  First line.\r\nSecond line.\r\n", L"  First line.\r\nSecond line."},
        // Characters above U+0020 are kept, even when they look blank.
        {5, L"Denied.\u00a0", L"Denied.\u00a0"},
        {5, L"Denied.\u3000\r\n", L"Denied.\u3000"},
        // No text, or nothing left: the code in lower-case hexadecimal.
        {0x2abcdef1, L"", L"Unknown error (0x2abcdef1)"},
        {0xC000001D, L" \r\n", L"Unknown error (0xc000001d)"},
        {0, L"", L"Unknown error (0x0)"},
    };
    // The raw text is added to a failure message in UTF-8, so an unprintable case can still be
    // identified.
    for (const Case& c : cases)
        EXPECT_EQ(Win32Error::SystemMessageFrom(c.code, c.systemText), c.message) << WideToUtf8(c.systemText);
}

// Compares SystemMessage with the trim applied to FormatMessageW's own text for the same code; the
// buffer allocated by the system is freed by UniqueLocalMemory.
TEST(Errors, SystemMessageIsTheSystemsTextTrimmed) {
    for (DWORD code : {ERROR_ACCESS_DENIED, ERROR_FILE_NOT_FOUND, ERROR_SERVICE_DOES_NOT_EXIST, ERROR_BAD_EXE_FORMAT}) {
        wchar_t* buffer = nullptr;
        DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        UniqueLocalMemory<wchar_t*> owner(buffer);
        ASSERT_NE(n, 0u) << code;
        std::wstring message = Win32Error::SystemMessage(code);
        EXPECT_EQ(message, Win32Error::SystemMessageFrom(code, std::wstring_view(buffer, n))) << code;
        EXPECT_EQ(Win32Error(code).Message(), message) << code;
        ASSERT_FALSE(message.empty());
        EXPECT_GT(message.back(), L' ') << code;
    }
}

// The description must start with the outer error's kind and message (rfind at position 0 tests
// the prefix) and must name the nested EndOfStreamError somewhere after it.
TEST(Errors, DescriptionNamesKindAndNestedFailures) {
    try {
        try {
            throw EndOfStreamError();
        } catch (...) {
            std::throw_with_nested(InvalidDataError(L"package truncated"));
        }
    } catch (...) {
        std::wstring text = DescribeException(std::current_exception());
        EXPECT_EQ(text.rfind(L"InvalidDataError: package truncated", 0), 0u) << text;
        EXPECT_NE(text.find(L"EndOfStreamError"), std::wstring::npos) << text;
    }
    EXPECT_EQ(DescribeException(std::make_exception_ptr(ArgumentNullError(L"action"))),
              L"ArgumentNullError: Value cannot be null. (Parameter 'action')");
}

// After the move, a is empty; reset closes the handle and keeps the last error. At scope end, a
// and b are both empty, so the handle is closed only once and GetHandleInformation then fails. A
// default UniqueFile holds INVALID_HANDLE_VALUE and tests false.
TEST(Handles, ReleaseExactlyOnceAndKeepLastError) {
    HANDLE raw = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        UniqueHandle a(raw);
        UniqueHandle b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), raw);
        SetLastError(ERROR_ACCESS_DENIED);
        b.reset();
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    // Closed once: the handle value is no longer valid.
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(raw, &flags));
    UniqueFile none;
    EXPECT_FALSE(none);
    EXPECT_EQ(none.get(), INVALID_HANDLE_VALUE);
}
