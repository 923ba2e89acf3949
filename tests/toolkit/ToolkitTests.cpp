// The window toolkit on real windows (Wine and an X display): construction and the object
// link, the window procedure's messages, the modal loop, centring, control properties, anchor
// layout, the click registry, InvokeAsync, and the records' hash and text forms.
#include "async/completion_source.h"
#include "async/errors.h"
#include "async/threadpool.h"
#include "window-toolkit/Quollkit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <type_traits>
#include <vector>

// This test program's own operator new: on request it fails the next allocation of at least a
// given size on one thread, so a test can make a growing container throw at a chosen place.
namespace {
// 0 means off; otherwise the size at or above which the next allocation on failAllocationThread
// fails.
std::atomic<std::size_t> failAllocationOfAtLeast{0};
std::atomic<DWORD> failAllocationThread{0};
}  // namespace

// Replaces the global operator new for the whole test program. The limit is read first, so the
// normal path costs one relaxed load; the thread check keeps allocations on other threads, such as
// the pool, from failing. The limit is reset before the throw, so each arming fails exactly one
// allocation.
void* operator new(std::size_t size) {
    std::size_t limit = failAllocationOfAtLeast.load(std::memory_order_relaxed);
    if (limit != 0 && size >= limit && GetCurrentThreadId() == failAllocationThread.load()) {
        failAllocationOfAtLeast = 0;
        throw std::bad_alloc();
    }
    // The library's operator delete frees with free().
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}

using namespace Quollkit;
using namespace Quollkit::Controls;
using Tarnu::Async::Task;

namespace {

// Dispatches this thread's messages until pred holds or the time is up.
template <class Pred>
bool PumpUntil(Pred pred, DWORD timeoutMs = 5000) {
    // Drains every waiting message before testing pred, so work done by the last message is seen.
    // Between rounds it sleeps at most 20 ms, so a condition set by another thread without any
    // message is still noticed; returns false once the deadline passes with pred still false.
    ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (pred()) return true;
        ULONGLONG now = GetTickCount64();
        if (now >= end) return false;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(std::min<ULONGLONG>(end - now, 20)),
                                  QS_ALLINPUT);
    }
}

// Gives already posted messages about 50 ms to be dispatched; the predicate never holds, so it
// always runs the full time.
void PumpPending() {
    PumpUntil([] { return false; }, 50);
}

// Ends a modal loop that runs too long: posts WM_QUIT to the window thread after a bound.
class QuitWatchdog {
public:
    // The thread id is taken here, so the watchdog must be built on the thread that will run the
    // modal loop. The event is manual-reset, so once set it stays signalled.
    explicit QuitWatchdog(DWORD ms) : thread_(GetCurrentThreadId()), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        worker_ = std::thread([this, ms] {
            // Only a wait that times out fires; the destructor's SetEvent ends the wait early and
            // nothing is posted.
            if (WaitForSingleObject(stop_, ms) == WAIT_TIMEOUT) {
                fired_ = true;
                PostThreadMessageW(thread_, WM_QUIT, 0, 0);
            }
        });
    }
    // The worker is joined before the event is closed, because it may still be waiting on it.
    ~QuitWatchdog() {
        SetEvent(stop_);
        worker_.join();
        CloseHandle(stop_);
        // A WM_QUIT that arrived after the loop ended must not reach the next test.
        MSG msg;
        PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
    }
    bool Fired() const { return fired_; }

private:
    DWORD thread_;
    HANDLE stop_;
    std::atomic<bool> fired_{false};
    std::thread worker_;
};

// Records what reaches the instance window procedure, and can cancel closes.
class TestWindow : public QuollWindow {
public:
    // CreateKey is passed through so QuollWindow::Create can still construct this subclass.
    TestWindow(CreateKey key, QuollWindow* parent, bool child) : QuollWindow(key, parent, child) {}
    // Runs when the last owner lets go, which lets a test see exactly when the object was freed.
    ~TestWindow() override {
        if (onDestroyed) onDestroyed(*this);
    }

    using QuollWindow::PostAction;

    // Every message number that reached WndProc, in arrival order.
    std::vector<UINT> messages;
    std::function<void(UINT, WPARAM, LPARAM)> onMessage;
    std::function<void(TestWindow&)> onDestroyed;
    // When set, OnClosing cancels the close and the window stays.
    bool cancelClose = false;
    int closingCalls = 0;
    // True while WndProc is handling InvokeMessage, including calls nested inside that handling.
    bool insideInvokeMessage = false;

    void OnClosing(ClosingEventArgs& e) override {
        ++closingCalls;
        if (cancelClose) e.Cancel = true;
        QuollWindow::OnClosing(e);
    }

protected:
    // The previous value of insideInvokeMessage is saved and restored, so a message sent while an
    // invoke runs still counts as inside it, and the flag is right again after a nested
    // InvokeMessage returns.
    LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
        messages.push_back(message);
        if (onMessage) onMessage(message, wParam, lParam);
        bool was = insideInvokeMessage;
        if (message == InvokeMessage) insideInvokeMessage = true;
        LRESULT result = QuollWindow::WndProc(message, wParam, lParam);
        insideInvokeMessage = was;
        return result;
    }
};

// Each test gets its own error reporter and a snapshot of the live invoke handle count to compare
// against at its end.
class Toolkit : public testing::Test {
protected:
    void SetUp() override {
        QuollWindow::SetUnhandledErrorReporter(
            [this](QuollWindow&, const std::wstring& description) { reports.push_back(description); });
        baseHandles = QuollWindow::LiveInvokeHandles();
    }
    void TearDown() override {
        // Windows are found by handle, not by object, so a window whose object is already gone is
        // still destroyed; IsWindow skips handles already destroyed.
        for (HWND h : tracked)
            if (IsWindow(h)) DestroyWindow(h);
        // Lets messages caused by the destruction run before the next test.
        PumpPending();
        // From here on any report is a failure, so a report arriving after the test's reporter is
        // gone is not lost silently.
        QuollWindow::SetUnhandledErrorReporter(
            [](QuollWindow&, const std::wstring& d) { ADD_FAILURE() << "unexpected report: " << Tarnu::WideToUtf8(d); });
    }
    template <class T>
    std::shared_ptr<T> Track(std::shared_ptr<T> window) {
        tracked.push_back(window->Handle());
        return window;
    }
    // With a parent, the top-level window is owned by that parent.
    std::shared_ptr<TestWindow> TopLevel(QuollWindow* parent = nullptr) {
        return Track(QuollWindow::Create<TestWindow>(parent, false));
    }
    std::shared_ptr<TestWindow> Child(QuollWindow* parent) { return Track(QuollWindow::Create<TestWindow>(parent, true)); }

    std::vector<std::wstring> reports;
    std::vector<HWND> tracked;
    std::size_t baseHandles = 0;
};

// Class names longer than 63 characters are cut; the names compared here are shorter.
std::wstring ClassNameOf(HWND hwnd) {
    wchar_t name[64] = {};
    GetClassNameW(hwnd, name, 64);
    return name;
}

// What CreateWindowExW was asked for, seen by a CBT hook before the system adjusts anything.
struct Creation {
    std::wstring className;
    bool nullName = false;
    DWORD style = 0;
    DWORD exStyle = 0;
    int x = 0, y = 0, cx = 0, cy = 0;
    HWND parent = nullptr;
    HMENU menu = nullptr;
};
// Where the hook writes; null whenever no CreationRecorder is alive on this thread.
thread_local std::vector<Creation>* creations = nullptr;
LRESULT CALLBACK RecordCreateHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND && creations) {
        const CREATESTRUCTW* cs = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
        Creation c;
        // A class given as an atom has no text, so className stays empty for it.
        if (!IS_INTRESOURCE(cs->lpszClass)) c.className = cs->lpszClass;
        c.nullName = cs->lpszName == nullptr;
        c.style = static_cast<DWORD>(cs->style);
        c.exStyle = cs->dwExStyle;
        c.x = cs->x, c.y = cs->y, c.cx = cs->cx, c.cy = cs->cy;
        c.parent = cs->hwndParent;
        c.menu = cs->hMenu;
        creations->push_back(c);
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
class CreationRecorder {
public:
    // The hook is installed for the current thread only, so windows created on other threads are
    // not recorded.
    CreationRecorder() : hook_(SetWindowsHookExW(WH_CBT, RecordCreateHook, nullptr, GetCurrentThreadId())) {
        creations = &seen;
    }
    ~CreationRecorder() {
        // The pointer is cleared before unhooking, so the hook cannot write into seen once its
        // recorder is going away.
        creations = nullptr;
        UnhookWindowsHookEx(hook_);
    }
    std::vector<Creation> seen;

private:
    HHOOK hook_;
};

}  // namespace

// ---- construction and the object link ----

TEST_F(Toolkit, TopLevelIsHiddenChildIsVisibleBothAtOriginWith640By480) {
    CreationRecorder recorder;
    auto top = TopLevel();
    auto child = Child(top.get());
    ASSERT_NE(top->Handle(), nullptr);
    ASSERT_NE(child->Handle(), nullptr);
    // The system may create windows of its own (an IME window) along the way.
    std::erase_if(recorder.seen, [](const Creation& c) { return c.className != L"QuollWindow"; });
    // After filtering, exactly the top-level window and its child remain, in that order.
    ASSERT_EQ(recorder.seen.size(), 2u);
    for (const auto& c : recorder.seen) {
        EXPECT_EQ(c.className, L"QuollWindow");
        EXPECT_TRUE(c.nullName);
        EXPECT_EQ(c.exStyle & ~static_cast<DWORD>(WS_EX_WINDOWEDGE), 0u);  // the system adds the edge for a caption
        EXPECT_EQ((std::vector<int>{c.x, c.y, c.cx, c.cy}), (std::vector<int>{0, 0, 640, 480}));
        EXPECT_EQ(c.menu, nullptr);
    }
    EXPECT_EQ(recorder.seen[0].style, 0x00CA0000u);
    EXPECT_EQ(recorder.seen[0].parent, nullptr);
    EXPECT_EQ(recorder.seen[1].style, 0x52000000u);
    EXPECT_EQ(recorder.seen[1].parent, top->Handle());

    EXPECT_EQ(ClassNameOf(top->Handle()), L"QuollWindow");
    EXPECT_FALSE(IsWindowVisible(top->Handle()));
    EXPECT_EQ(top->Location(), (Point{0, 0}));
    EXPECT_EQ(top->Size(), (Size{640, 480}));
    EXPECT_EQ(top->Parent(), nullptr);
    EXPECT_EQ(top->Text(), L"");

    EXPECT_EQ(GetParent(child->Handle()), top->Handle());
    EXPECT_EQ(child->Parent(), top.get());
    EXPECT_EQ(child->Location(), (Point{0, 0}));
    EXPECT_EQ(child->Size(), (Size{640, 480}));
    // Visible in itself; the hidden parent hides it on screen.
    EXPECT_NE(GetWindowLongW(child->Handle(), GWL_STYLE) & WS_VISIBLE, 0);

    // The executable's icon goes to a top-level window only.
    EXPECT_EQ(child->SendMessage(WM_GETICON, ICON_SMALL, 0), 0);
    // A top-level window gets only the small icon.
    EXPECT_NE(top->SendMessage(WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(top->SendMessage(WM_GETICON, ICON_BIG, 0), 0);

    // A top-level window with a parent is owned by it.
    auto owned = TopLevel(top.get());
    EXPECT_EQ(GetWindow(owned->Handle(), GW_OWNER), top->Handle());
}

namespace {
thread_local std::vector<std::pair<UINT, LONG_PTR>>* hookRecord = nullptr;
LRESULT CALLBACK RecordCreationHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code >= 0 && hookRecord) {
        auto* info = reinterpret_cast<CWPSTRUCT*>(lParam);
        if (info->message == WM_NCCREATE || info->message == WM_CREATE)
            hookRecord->emplace_back(info->message, GetWindowLongPtrW(info->hwnd, GWLP_USERDATA));
    }
    return CallNextHookEx(nullptr, code, wParam, lParam);
}
}  // namespace

TEST_F(Toolkit, CreationMessagesFindNoObjectLink) {
    std::vector<std::pair<UINT, LONG_PTR>> seen;
    hookRecord = &seen;
    // A WH_CALLWNDPROC hook sees each sent message before the window procedure does and notes the
    // window's user data at that moment.
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROC, RecordCreationHook, nullptr, GetCurrentThreadId());
    ASSERT_NE(hook, nullptr);
    auto window = TopLevel();
    UnhookWindowsHookEx(hook);
    hookRecord = nullptr;

    // WM_CREATE was sent, while the window had no link: it went to DefWindowProcW.
    bool sawCreate = false;
    for (auto& [message, userData] : seen) {
        if (message == WM_CREATE) sawCreate = true;
        EXPECT_EQ(userData, 0) << "message " << message;
    }
    EXPECT_TRUE(sawCreate);
    // Once creation has returned, the link is stored in the window's user data.
    EXPECT_NE(GetWindowLongPtrW(window->Handle(), GWLP_USERDATA), 0);
    // The object's WndProc never got the creation messages.
    for (UINT m : window->messages) {
        EXPECT_NE(m, static_cast<UINT>(WM_CREATE));
        EXPECT_NE(m, static_cast<UINT>(WM_NCCREATE));
    }
}

TEST_F(Toolkit, TheNativeWindowKeepsTheObjectAliveUntilWmDestroy) {
    std::weak_ptr<TestWindow> weak;
    HWND hwnd = nullptr;
    {
        auto window = TopLevel();
        weak = window;
        hwnd = window->Handle();
    }
    // Nothing else refers to it: the link holds it.
    ASSERT_FALSE(weak.expired());
    weak.lock()->messages.clear();
    // WM_CLOSE destroys the window, and WM_DESTROY lets the link drop the last reference.
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_TRUE(weak.expired());
}

// Create is the only way to make a window: no constructor can be called without the key that
// only Create makes, so neither a plain object nor std::make_shared can own one.
static_assert(!std::is_constructible_v<QuollWindow, QuollWindow*, bool>);
static_assert(!std::is_constructible_v<UserControl, QuollWindow*>);
static_assert(!std::is_constructible_v<TestWindow, QuollWindow*, bool>);
static_assert(!std::is_default_constructible_v<QuollWindow>);
// Create returns a shared_ptr of the exact type asked for, not of the base.
static_assert(std::is_same_v<decltype(QuollWindow::Create<TestWindow>(nullptr, false)), std::shared_ptr<TestWindow>>);

TEST_F(Toolkit, ClosedRunsBeforeTheWindowGoesAndDestroyClearsUserDataParentFirst) {
    auto top = TopLevel();
    auto page = Child(top.get());
    HWND topHandle = top->Handle();
    HWND pageHandle = page->Handle();

    bool existedInClosed = false;
    int closedCalls = 0;
    // Checks that Closed runs once, with the window itself as sender and the shared empty
    // arguments, while both native windows still exist.
    top->Closed += [&](QuollNativeControl& sender, const EventArgs& e) {
        ++closedCalls;
        existedInClosed = IsWindow(topHandle) && IsWindow(pageHandle);
        EXPECT_EQ(&sender, top.get());
        EXPECT_EQ(&e, &EventArgs::Empty);
    };
    // -1 is a marker: reading 0 later proves the value was read during WM_DESTROY and had been
    // cleared.
    LONG_PTR parentDataInChildDestroy = -1;
    LONG_PTR ownDataInChildDestroy = 0;
    page->onMessage = [&](UINT m, WPARAM, LPARAM) {
        if (m == WM_DESTROY) {
            parentDataInChildDestroy = GetWindowLongPtrW(topHandle, GWLP_USERDATA);
            ownDataInChildDestroy = GetWindowLongPtrW(pageHandle, GWLP_USERDATA);
        }
    };
    SendMessageW(topHandle, WM_CLOSE, 0, 0);

    EXPECT_EQ(closedCalls, 1);
    EXPECT_TRUE(existedInClosed);
    EXPECT_FALSE(IsWindow(topHandle));
    // The parent got WM_DESTROY first and had already cleared its link.
    EXPECT_EQ(parentDataInChildDestroy, 0);
    // The child's own link is still set during its own WM_DESTROY.
    EXPECT_NE(ownDataInChildDestroy, 0);
    // Nothing after WM_DESTROY reaches the object.
    ASSERT_FALSE(top->messages.empty());
    EXPECT_EQ(top->messages.back(), static_cast<UINT>(WM_DESTROY));
    EXPECT_EQ(page->messages.back(), static_cast<UINT>(WM_DESTROY));
}

TEST_F(Toolkit, AWindowDestroyedFromItsChildsHandlerStaysValidUntilTheHandlerReturns) {
    auto top = TopLevel();
    std::weak_ptr<TestWindow> weakPage;
    std::shared_ptr<Button> button;
    {
        // The only shared_ptr to the page ends with this block; after it the page lives through
        // its native window's link.
        auto page = Child(top.get());
        weakPage = page;
        button = page->CreateControl<Button>(ControlInitOptions{{5, 5}, {80, 25}});
    }
    bool pageAliveAfterClose = false;
    // Runs inside the page's WM_COMMAND: closing the top-level window destroys the page window
    // while that message is still being handled.
    button->Click += [&](QuollNativeControl& sender, const EventArgs&) {
        SendMessageW(top->Handle(), WM_CLOSE, 0, 0);
        // The page got WM_DESTROY and released its link, but its WM_COMMAND is still running.
        pageAliveAfterClose = !weakPage.expired() && sender.Parent() == weakPage.lock().get();
    };
    SendMessageW(button->Handle(), BM_CLICK, 0, 0);
    EXPECT_TRUE(pageAliveAfterClose);
    // Once the handler has returned, the page object is gone.
    EXPECT_TRUE(weakPage.expired());
}

TEST_F(Toolkit, AFailedCreationLeavesHandleZeroAndEverythingQuiet) {
    auto parent = TopLevel();
    HWND gone = parent->Handle();
    DestroyWindow(gone);  // a parent whose native window is gone: the child cannot be created
    // Creating a child of a destroyed window fails; the object still exists, with handle 0.
    auto child = QuollWindow::Create<TestWindow>(parent.get(), true);
    EXPECT_EQ(child->Handle(), nullptr);
    EXPECT_EQ(child->Text(), L"");
    EXPECT_EQ(child->Size(), (Size{0, 0}));
    EXPECT_EQ(child->ClientSize(), (Size{0, 0}));
    // A control of a handle-less window is still recorded in Controls and linked to its parent.
    auto label = child->CreateControl<Label>(ControlInitOptions{{1, 2}, {3, 4}});
    EXPECT_EQ(label->Handle(), nullptr);
    EXPECT_EQ(label->Parent(), child.get());
    EXPECT_EQ(child->Controls.size(), 1u);
    child->ShowDialog();  // returns at once: nothing could ever close it

    // Without a native window InvokeAsync fails at once with ObjectDisposedError and holds no
    // invoke handles.
    Task<void> task = child->InvokeAsync([] {});
    ASSERT_TRUE(task.IsFaulted());
    EXPECT_THROW(std::rethrow_exception(task.Exception()), Tarnu::ObjectDisposedError);
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

namespace {
// A window whose own constructor fails after its native window, and a page inside it, exist.
class FailingWindow : public QuollWindow {
public:
    // The base constructor has made the native window by the time Handle() is read; the page is
    // created as its child, then the constructor throws.
    FailingWindow(CreateKey key, HWND* made, std::weak_ptr<TestWindow>* page) : QuollWindow(key, nullptr, false) {
        *made = Handle();
        *page = QuollWindow::Create<TestWindow>(this, true);
        throw Tarnu::InvalidDataError(L"construction failed");
    }
    std::wstring ToString() const override { return L"FailingWindow"; }
};
}  // namespace

TEST_F(Toolkit, AWindowWhoseConstructionFailsLeavesNoNativeWindowBehind) {
    HWND made = nullptr;
    std::weak_ptr<TestWindow> page;
    // Create forwards the arguments after the key to the constructor, and the exception reaches
    // the caller.
    EXPECT_THROW(QuollWindow::Create<FailingWindow>(&made, &page), Tarnu::InvalidDataError);
    ASSERT_NE(made, nullptr);
    // The failed construction destroyed the native window it had made.
    EXPECT_FALSE(IsWindow(made));
    // The page went with it: no native window, no object held by a link.
    EXPECT_TRUE(page.expired());
}

// ---- the modal loop ----

TEST_F(Toolkit, ACancelledCloseKeepsTheWindowAndTheLoop) {
    auto window = TopLevel();
    HWND hwnd = window->Handle();
    window->cancelClose = true;
    int closedCalls = 0;
    window->Closed += [&](QuollNativeControl&, const EventArgs&) { ++closedCalls; };
    bool stillOpenAfterCancel = false;

    // The close is queued before the action, so the cancelled close is handled first and the
    // action sees its outcome.
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    window->PostAction([&] {
        stillOpenAfterCancel = IsWindow(hwnd) && window->closingCalls == 1 && closedCalls == 0;
        window->cancelClose = false;
        // This second close is not cancelled and ends the loop.
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    // If the loop did not end, the watchdog's WM_QUIT would end it after 10 s and Fired() would
    // show it.
    QuitWatchdog watchdog(10000);
    window->ShowDialog();

    EXPECT_FALSE(watchdog.Fired());
    EXPECT_TRUE(stillOpenAfterCancel);
    // Closing ran for both closes; Closed only for the one that went through.
    EXPECT_EQ(window->closingCalls, 2);
    EXPECT_EQ(closedCalls, 1);
    EXPECT_FALSE(IsWindow(hwnd));
}

TEST_F(Toolkit, ShowDialogDisablesItsParentAndEnablesItAgainOnClose) {
    auto owner = TopLevel();
    owner->Show();
    auto dialog = TopLevel(owner.get());
    bool ownerDisabledDuringLoop = false;
    bool dialogVisible = false;
    // Runs inside the modal loop, where the owner must be disabled and the dialog shown.
    dialog->PostAction([&] {
        ownerDisabledDuringLoop = !owner->Enabled();
        dialogVisible = IsWindowVisible(dialog->Handle()) != 0;
        dialog->SendMessage(WM_CLOSE, 0, 0);
    });
    QuitWatchdog watchdog(10000);
    dialog->ShowDialog();
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_TRUE(ownerDisabledDuringLoop);
    EXPECT_TRUE(dialogVisible);
    EXPECT_TRUE(owner->Enabled());
    EXPECT_FALSE(IsWindow(dialog->Handle()));
}

TEST_F(Toolkit, ShowDialogEndsOnWmQuitWithTheWindowOpenAndReenablesTheParent) {
    auto owner = TopLevel();
    owner->Show();
    auto dialog = TopLevel(owner.get());
    // WM_QUIT ends the loop without closing the window.
    dialog->PostAction([] { PostQuitMessage(0); });
    QuitWatchdog watchdog(10000);
    dialog->ShowDialog();
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_TRUE(IsWindow(dialog->Handle()));
    EXPECT_TRUE(owner->Enabled());
    // Focus returns to the owner when the loop ends.
    EXPECT_EQ(GetFocus(), owner->Handle());
}

TEST_F(Toolkit, ShowDialogHoldsAWindowThatOnlyItsNativeWindowHolds) {
    auto owner = TopLevel();
    owner->Show();
    // The temporary shared_ptr ends with this statement.
    TestWindow* dialog = TopLevel(owner.get()).get();  // from here on only the native window holds it
    bool destroyed = false;
    bool ownerEnabledAtDestruction = false;
    bool loopHandlerLeftAtDestruction = true;
    // Runs in the object's destructor; by then ShowDialog must already have removed its Closed
    // handler and enabled the owner again.
    dialog->onDestroyed = [&](TestWindow& self) {
        destroyed = true;
        ownerEnabledAtDestruction = owner->Enabled();
        loopHandlerLeftAtDestruction = self.Closed.HasHandlers();
    };
    dialog->PostAction([dialog] { dialog->SendMessage(WM_CLOSE, 0, 0); });
    QuitWatchdog watchdog(10000);
    dialog->ShowDialog();
    EXPECT_FALSE(watchdog.Fired());
    // The object went only after ShowDialog had finished with it: its Closed handler removed,
    // the owner enabled again.
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(loopHandlerLeftAtDestruction);
    EXPECT_TRUE(ownerEnabledAtDestruction);
    EXPECT_TRUE(owner->Enabled());
}

// The owner's native window, destroyed inside the loop, lets go of the owner there; the loop's
// clean-up still enables it again, so ShowDialog keeps it until it returns.
TEST_F(Toolkit, ShowDialogHoldsAParentThatOnlyItsNativeWindowHolds) {
    // As above, for the owner: the temporary shared_ptr ends here, leaving only the native
    // window's link.
    TestWindow* owner = TopLevel().get();  // from here on only the native window holds it
    owner->Show();
    auto dialog = TopLevel(owner);
    bool ownerDestroyed = false;
    bool loopHandlerLeftAtOwnerDestruction = true;
    owner->onDestroyed = [&](TestWindow&) {
        ownerDestroyed = true;
        loopHandlerLeftAtOwnerDestruction = dialog->Closed.HasHandlers();
    };
    HWND ownerHandle = owner->Handle();
    // Destroying the owner also destroys the owned dialog, which ends the loop.
    dialog->PostAction([ownerHandle] { DestroyWindow(ownerHandle); });
    QuitWatchdog watchdog(10000);
    dialog->ShowDialog();
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_FALSE(IsWindow(dialog->Handle()));
    // The owner went only after ShowDialog had finished with it: its clean-up had run.
    EXPECT_TRUE(ownerDestroyed);
    EXPECT_FALSE(loopHandlerLeftAtOwnerDestruction);
}

TEST_F(Toolkit, ShowDialogEndsWhenItsNativeWindowIsDestroyedWithoutAClose) {
    struct Case {
        const char* name;
        bool destroyOwner;
    };
    // Two ways to lose the dialog without WM_CLOSE: destroying it directly, or destroying its
    // owner, which takes the owned dialog with it.
    for (const Case& c : {Case{"DestroyWindow from a handler", false}, Case{"owner destroyed", true}}) {
        auto owner = TopLevel();
        owner->Show();
        auto dialog = TopLevel(owner.get());
        int closedCalls = 0;
        dialog->Closed += [&](QuollNativeControl&, const EventArgs&) { ++closedCalls; };
        HWND target = c.destroyOwner ? owner->Handle() : dialog->Handle();
        dialog->PostAction([target] { DestroyWindow(target); });
        QuitWatchdog watchdog(5000);
        dialog->ShowDialog();
        EXPECT_FALSE(watchdog.Fired()) << c.name;
        EXPECT_FALSE(IsWindow(dialog->Handle())) << c.name;
        EXPECT_EQ(closedCalls, 0) << c.name;  // no close was asked for
        // When the owner was destroyed there is nothing to enable or focus.
        if (!c.destroyOwner) {
            EXPECT_TRUE(owner->Enabled()) << c.name;
            EXPECT_EQ(GetFocus(), owner->Handle()) << c.name;
        }
    }
}

TEST_F(Toolkit, ShowDialogLeavesAnAlreadyDisabledParentDisabled) {
    auto owner = TopLevel();
    owner->Enabled(false);
    auto dialog = TopLevel(owner.get());
    dialog->PostAction([&] { dialog->SendMessage(WM_CLOSE, 0, 0); });
    QuitWatchdog watchdog(10000);
    dialog->ShowDialog();
    EXPECT_FALSE(watchdog.Fired());
    // The loop restores the owner's earlier state rather than always enabling it.
    EXPECT_FALSE(owner->Enabled());
}

// ---- centring ----

TEST(CenterToScreen, WorkAreaRuleTruncatesTowardZero) {
    struct Case {
        RECT area;
        Size outer;
        Point expected;
    };
    // Each position is ((right - width) / 2, (bottom - height) / 2) with C++ division, which
    // truncates toward zero: (1280 - 500) / 2 = 390, (1024 - 250) / 2 = 387, (1024 - 251) / 2 =
    // 773 / 2 = 386, and (1000 - 1001) / 2 = -1 / 2 = 0.
    const Case cases[] = {
        {{0, 0, 1000, 800}, {1003, 805}, {-1, -2}},   // -3/2 is -1, -5/2 is -2: toward zero
        {{0, 0, 1280, 1024}, {500, 250}, {390, 387}},
        {{200, 100, 1280, 1024}, {500, 251}, {390, 386}},  // left and top are not used
        {{0, 0, 1000, 800}, {1001, 801}, {0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuollWindow::CenteredLocation(c.area, c.outer), c.expected) << c.outer.ToString();
}

TEST_F(Toolkit, CenterToScreenPlacesTheWindowByTheWorkArea) {
    auto window = TopLevel();
    window->Size(Size{500, 250});
    RECT area{};
    ASSERT_TRUE(SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0));
    // The size is read back first, since the system may adjust the requested size.
    Size outer = window->Size();
    window->CenterToScreen();
    EXPECT_EQ(window->Location(), (Point{(area.right - outer.Width) / 2, (area.bottom - outer.Height) / 2}));
}

// ---- window procedure: painting colours ----

TEST_F(Toolkit, CtlColorStaticAnswersForLabelsOnly) {
    auto window = TopLevel();
    auto plain = window->CreateControl<Label>(ControlInitOptions{{0, 0}, {100, 20}});
    auto coloured = window->CreateControl<Label>(ControlInitOptions{{0, 30}, {100, 20}});
    auto edit = window->CreateControl<EditBox>(ControlInitOptions{{0, 60}, {100, 20}});
    HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    // The brush is owned, so the Brush object deletes it; the window only hands out its handle.
    auto own = std::make_shared<Drawing::Brush>(CreateSolidBrush(RGB(1, 2, 3)), true);
    coloured->TextColor = RGB(200, 10, 20);
    coloured->BackgroundBrush = own;

    // A memory device context stands in for the control's, so the text colour the window sets can
    // be read back.
    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    // A known starting colour shows whether the window changed it.
    SetTextColor(dc, RGB(7, 8, 9));
    auto ask = [&](HWND control) {
        return reinterpret_cast<HBRUSH>(
            window->SendMessage(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    };

    // A label without its own brush gets the stock white brush.
    EXPECT_EQ(ask(plain->Handle()), white);
    EXPECT_EQ(GetTextColor(dc), RGB(7, 8, 9));  // no colour: left alone
    // A label with a brush and a colour gets its own brush handle, and its colour is set on the
    // context.
    EXPECT_EQ(ask(coloured->Handle()), own->Handle());
    EXPECT_EQ(GetTextColor(dc), RGB(200, 10, 20));
    // Not a label: the default answer, not the window's white brush.
    SetTextColor(dc, RGB(7, 8, 9));
    EXPECT_NE(ask(edit->Handle()), white);
    EXPECT_NE(ask(edit->Handle()), own->Handle());
    DeleteDC(dc);
}

// ---- control properties ----

TEST_F(Toolkit, CreateControlPlacesTheKindWithItsClassStyleAndDefaultFont) {
    auto window = TopLevel();
    struct Kind {
        std::shared_ptr<QuollNativeControl> control;
        const wchar_t* className;
        DWORD style;
    };
    ControlInitOptions options{{5, 22}, {300, 25}};
    // Recording starts after the window exists, so seen[i] is the creation of kinds[i].
    CreationRecorder recorder;
    std::vector<Kind> kinds = {
        {window->CreateControl<Button>(options), L"Button", Button::Style},
        {window->CreateControl<EditBox>(options), L"Edit", EditBox::Style},
        {window->CreateControl<Label>(options), L"Static", Label::Style},
        {window->CreateControl<ProgressBar>(options), L"msctls_progress32", ProgressBar::Style},
    };
    ASSERT_EQ(window->Controls.size(), kinds.size());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        auto& k = kinds[i];
        ASSERT_NE(k.control->Handle(), nullptr) << i;
        EXPECT_EQ(_wcsicmp(ClassNameOf(k.control->Handle()).c_str(), k.className), 0) << i;
        ASSERT_GT(recorder.seen.size(), i);
        const Creation& c = recorder.seen[i];
        EXPECT_EQ(c.style, k.style | 0x50000000u) << i;
        EXPECT_TRUE(c.nullName) << i;
        EXPECT_EQ(c.parent, window->Handle()) << i;
        EXPECT_EQ(c.menu, nullptr) << i;  // control id 0
        EXPECT_EQ((std::vector<int>{c.x, c.y, c.cx, c.cy}), (std::vector<int>{5, 22, 300, 25})) << i;
        EXPECT_EQ(k.control->Parent(), window.get());
        EXPECT_EQ(window->Controls[i].get(), k.control.get());
        EXPECT_EQ(k.control->Location(), options.Position) << i;
        EXPECT_EQ(k.control->Size(), options.Size) << i;
        // Each control gets the current default font when it is created.
        EXPECT_EQ(reinterpret_cast<HFONT>(k.control->SendMessage(WM_GETFONT, 0, 0)), Font::Default()->Handle()) << i;
    }
    auto progress = std::static_pointer_cast<ProgressBar>(kinds[3].control);
    progress->Value(42);
    // The value goes to the native progress bar, which reports it back through PBM_GETPOS.
    EXPECT_EQ(progress->SendMessage(PBM_GETPOS, 0, 0), 42);
}

TEST_F(Toolkit, TextsReadBackWhole) {
    auto window = TopLevel();
    auto edit = window->CreateControl<EditBox>(ControlInitOptions{{0, 0}, {620, 25}});
    auto label = window->CreateControl<Label>(ControlInitOptions{{0, 40}, {620, 25}});
    EXPECT_EQ(edit->Text(), L"");
    // Texts from 16 to 1000 characters must come back whole from both an edit box and a label.
    for (std::size_t length : {16u, 32u, 64u, 1000u}) {
        std::wstring text;
        // Letters cycle from a to z, with "C:" at the start so the text looks like a path.
        for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<wchar_t>(L'a' + i % 26));
        text[0] = L'C';
        text[1] = L':';
        for (QuollNativeControl* control : {static_cast<QuollNativeControl*>(edit.get()), static_cast<QuollNativeControl*>(label.get())}) {
            control->Text(text);
            EXPECT_EQ(control->Text(), text) << length;
        }
    }
    // No text clears the control to an empty string.
    edit->Text(std::nullopt);
    EXPECT_EQ(edit->Text(), L"");
    window->Text(L"Window title");
    EXPECT_EQ(window->Text(), L"Window title");
}

TEST_F(Toolkit, EnabledReadsAndWritesTheNativeState) {
    auto window = TopLevel();
    auto button = window->CreateControl<Button>(ControlInitOptions{{0, 0}, {80, 25}});
    EXPECT_TRUE(button->Enabled());
    button->Enabled(false);
    EXPECT_FALSE(IsWindowEnabled(button->Handle()));
    EXPECT_FALSE(button->Enabled());
    button->Enabled(true);
    EXPECT_TRUE(button->Enabled());
}

TEST_F(Toolkit, LocationIsInScreenCoordinatesForAnOwnedTopLevelWindowAndInTheParentsForAChild) {
    auto owner = TopLevel();
    // The owner's position does not shift an owned window: both are placed in screen coordinates.
    owner->Location(Point{200, 150});
    auto owned = TopLevel(owner.get());
    owned->Location(Point{30, 40});
    RECT rect{};
    ASSERT_TRUE(GetWindowRect(owned->Handle(), &rect));
    EXPECT_EQ((Point{rect.left, rect.top}), (Point{30, 40}));
    EXPECT_EQ(owned->Location(), (Point{30, 40}));

    auto child = Child(owner.get());
    child->Location(Point{12, 34});
    EXPECT_EQ(child->Location(), (Point{12, 34}));
    ASSERT_TRUE(GetWindowRect(child->Handle(), &rect));
    EXPECT_NE((Point{rect.left, rect.top}), (Point{12, 34}));  // on screen it sits inside its parent
}

// ---- anchor layout ----

TEST_F(Toolkit, AnchorLayoutCases) {
    struct Case {
        const char* name;
        Anchor anchor;
        Margins margins;
        Point location;
        Size size;
    };
    // Parent: a page with a 640 x 480 client area; the control starts at (10, 20), 100 x 30.
    const Case cases[] = {
        {"none", Anchor::None, {5, 5, 5, 5}, {10, 20}, {100, 30}},
        {"left", Anchor::Left, {7, 3, 9, 4}, {7, 20}, {100, 30}},
        {"right", Anchor::Right, {7, 3, 9, 4}, {640 - 100 - 9, 20}, {100, 30}},
        {"top", Anchor::Top, {7, 3, 9, 4}, {10, 3}, {100, 30}},
        {"bottom", Anchor::Bottom, {7, 3, 9, 4}, {10, 480 - 30 - 4}, {100, 30}},
        {"left right", Anchor::Left | Anchor::Right, {7, 3, 9, 4}, {7, 20}, {640 - 16, 30}},
        {"right bottom", Anchor::Right | Anchor::Bottom, {7, 3, 9, 4}, {531, 446}, {100, 30}},
        {"fill", Anchor::Fill, {5, 5, 5, 5}, {5, 5}, {630, 470}},
    };
    // Worked cases: right gives x = 640 - 100 - 9 = 531; bottom gives y = 480 - 30 - 4 = 446; left
    // and right give width 640 - 7 - 9 = 624; fill with 5 on each side gives 630 by 470 at (5, 5).
    // A side without an anchor keeps the control's starting value.
    auto top = TopLevel();
    auto page = Child(top.get());
    // The expected values above rely on this client size.
    ASSERT_EQ(page->ClientSize(), (Size{640, 480}));
    for (const auto& c : cases) {
        // A fresh label per case, so each starts at (10, 20), 100 by 30.
        auto label = page->CreateControl<Label>(ControlInitOptions{{10, 20}, {100, 30}});
        label->ApplyAnchor(c.anchor, c.margins);
        EXPECT_EQ(label->Location(), c.location) << c.name;
        EXPECT_EQ(label->Size(), c.size) << c.name;
    }
}

namespace {
constexpr std::int32_t kMin = INT32_MIN;
constexpr std::int32_t kMax = INT32_MAX;
// Extreme sizes and margins: the layout's differences wrap in 32 bits, as computed wide and
// cut to the low half. Evaluated by the compiler, where an overflow would not compile.
constexpr AnchorPlacement kStretched = PlaceByAnchor(Anchor::Fill, Margins{1, kMin, 0, 0}, Size{kMin, 0}, Size{});
static_assert(kStretched.X == 1 && kStretched.Width == kMax);  // -2^31 - 1
static_assert(kStretched.Y == kMin && kStretched.Height == kMin);  // 0 - (-2^31)
constexpr AnchorPlacement kFarCorner =
    PlaceByAnchor(Anchor::Right | Anchor::Bottom, Margins{0, 0, -1, 1}, Size{kMax, kMin}, Size{0, 0});
static_assert(kFarCorner.X == kMin && kFarCorner.Y == kMax);  // 2^31 - 1 + 1, -2^31 - 1
// Anchored right and bottom only, the control keeps its own size, here 0 by 0.
static_assert(!kFarCorner.Width && !kFarCorner.Height);
constexpr AnchorPlacement kAllAtOnce = PlaceByAnchor(Anchor::Left | Anchor::Right | Anchor::Bottom,
                                                    Margins{kMin, 0, kMax, 5}, Size{kMax, kMax}, Size{0, kMin});
static_assert(kAllAtOnce.X == kMin && kAllAtOnce.Width == kMin);  // 2^31 - 1 + 2^31 - (2^31 - 1)
static_assert(kAllAtOnce.Y == -6 && !kAllAtOnce.Height);          // 2^31 - 1 + 2^31 - 5 = 2^32 - 6
}  // namespace

TEST_F(Toolkit, AnchorWithoutParentChangesNothing) {
    auto window = TopLevel();
    window->Location(Point{30, 40});
    // A window without a parent has nothing to anchor to, so its position and size stay as they
    // were.
    window->ApplyAnchor(Anchor::Fill, Margins{1, 2, 3, 4});
    EXPECT_EQ(window->Location(), (Point{30, 40}));
    EXPECT_EQ(window->Size(), (Size{640, 480}));
}

TEST_F(Toolkit, MarginsWiderThanTheParentGiveANegativeWidth) {
    auto top = TopLevel();
    auto page = Child(top.get());
    auto inner = Child(page.get());
    inner->ApplyAnchor(Anchor::Fill, Margins{400, 10, 400, 10});
    // The width 640 - 800 = -160 goes to SetWindowPos as it is; the system makes it empty.
    EXPECT_EQ(inner->Location(), (Point{400, 10}));
    EXPECT_EQ(inner->Size(), (Size{0, 460}));
}

// ---- the click registry ----

TEST_F(Toolkit, ClickHandlersRunInOrderWithTheFirstControlAsSender) {
    auto window = TopLevel();
    auto button = window->CreateControl<Button>(ControlInitOptions{{0, 0}, {80, 25}});
    std::vector<std::pair<int, QuollNativeControl*>> calls;
    button->Click += [&](QuollNativeControl& s, const EventArgs&) { calls.emplace_back(1, &s); };
    button->Click += [&](QuollNativeControl& s, const EventArgs&) { calls.emplace_back(2, &s); };
    SendMessageW(button->Handle(), BM_CLICK, 0, 0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], (std::pair<int, QuollNativeControl*>{1, button.get()}));
    EXPECT_EQ(calls[1], (std::pair<int, QuollNativeControl*>{2, button.get()}));
    // Both handlers share one registry entry.
    EXPECT_EQ(window->RegisteredEvents().size(), 1u);

    // Nothing registered: WM_COMMAND does nothing and answers 0.
    calls.clear();
    // An lParam of 0 and an unregistered notification code each find no entry.
    EXPECT_EQ(window->SendMessage(WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), 0), 0);
    EXPECT_EQ(window->SendMessage(WM_COMMAND, MAKEWPARAM(0, EN_CHANGE), reinterpret_cast<LPARAM>(button->Handle())), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Toolkit, ControlsWithTheSameHandleShareOneEntryAndTheFirstIsSender) {
    auto parent = TopLevel();
    // The parent's native window is gone, so the child and its controls get no native windows.
    DestroyWindow(parent->Handle());
    auto broken = QuollWindow::Create<TestWindow>(parent.get(), true);  // handle 0
    auto first = broken->CreateControl<Button>(ControlInitOptions{{0, 0}, {10, 10}});
    auto second = broken->CreateControl<Button>(ControlInitOptions{{0, 0}, {10, 10}});
    // Both have handle 0, so they share one registry entry.
    ASSERT_EQ(first->Handle(), second->Handle());
    std::vector<QuollNativeControl*> senders;
    first->Click += [&](QuollNativeControl& s, const EventArgs&) { senders.push_back(&s); };
    second->Click += [&](QuollNativeControl& s, const EventArgs&) { senders.push_back(&s); };
    // Delivered as coming from handle 0; both handlers get the control registered first as sender.
    broken->RaiseEvent(nullptr, BN_CLICKED);
    EXPECT_EQ(senders, (std::vector<QuollNativeControl*>{first.get(), first.get()}));
}

TEST_F(Toolkit, RegistrationChecksItsArgumentsAndAParentlessButtonIgnoresHandlers) {
    auto window = TopLevel();
    auto button = window->CreateControl<Button>(ControlInitOptions{{0, 0}, {80, 25}});
    try {
        // A null source is rejected as ArgumentNullError naming source.
        window->RegisterEvent(nullptr, 0, [](QuollNativeControl&, const EventArgs&) {});
        ADD_FAILURE() << "no error";
    } catch (const Tarnu::ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), L"source");
    }
    try {
        // An empty handler is rejected the same way, naming handler.
        window->RegisterEvent(button.get(), 0, EventHandler());
        ADD_FAILURE() << "no error";
    } catch (const Tarnu::ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), L"handler");
    }
    // Neither failed call left an entry.
    EXPECT_TRUE(window->RegisteredEvents().empty());

    // A Button made without Create has no parent; adding a handler to it is accepted, and the
    // handler has nowhere to be registered.
    Button orphan;
    bool ran = false;
    EXPECT_NO_THROW(orphan.Click += [&](QuollNativeControl&, const EventArgs&) { ran = true; });
    EXPECT_FALSE(ran);
}

TEST_F(Toolkit, AFailingHandlerStopsAtTheWindowProcedureAndTheWindowGoesOn) {
    auto window = TopLevel();
    auto button = window->CreateControl<Button>(ControlInitOptions{{0, 0}, {80, 25}});
    int laterHandlerRuns = 0;
    bool fail = true;
    button->Click += [&](QuollNativeControl&, const EventArgs&) {
        if (fail) throw Tarnu::InvalidDataError(L"handler broke");
    };
    button->Click += [&](QuollNativeControl&, const EventArgs&) { ++laterHandlerRuns; };
    // The throw is caught in the window procedure, which reports it once and answers 0; the second
    // handler does not run for this click.
    EXPECT_EQ(SendMessageW(button->Handle(), BM_CLICK, 0, 0), 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(L"handler broke"), std::wstring::npos);
    EXPECT_EQ(laterHandlerRuns, 0);

    // With the first handler passing, the second runs: the entry survived the failure.
    fail = false;
    SendMessageW(button->Handle(), BM_CLICK, 0, 0);
    EXPECT_EQ(laterHandlerRuns, 1);

    // A failing Closing handler keeps the window open.
    window->Closing += [](QuollNativeControl&, ClosingEventArgs&) { throw Tarnu::IoError(L"closing broke"); };
    window->SendMessage(WM_CLOSE, 0, 0);
    EXPECT_TRUE(IsWindow(window->Handle()));
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[1].find(L"closing broke"), std::wstring::npos);
}

TEST_F(Toolkit, TheReporterRunsWithNoExceptionBeingHandled) {
    std::vector<bool> handlingWhenReported;
    QuollWindow::SetUnhandledErrorReporter([&](QuollWindow&, const std::wstring& description) {
        reports.push_back(description);
        // Records whether an exception is being handled while the reporter runs.
        handlingWhenReported.push_back(std::current_exception() != nullptr);
    });
    auto window = TopLevel();
    auto button = window->CreateControl<Button>(ControlInitOptions{{0, 0}, {80, 25}});
    button->Click += [](QuollNativeControl&, const EventArgs&) { throw Tarnu::InvalidDataError(L"click broke"); };
    SendMessageW(button->Handle(), BM_CLICK, 0, 0);
    // Posted without a waiter, this failure can only reach the reporter.
    window->PostAction([] { throw Tarnu::IoError(L"nobody waits"); });
    ASSERT_TRUE(PumpUntil([&] { return reports.size() == 2; }));
    EXPECT_NE(reports[0].find(L"click broke"), std::wstring::npos);
    EXPECT_NE(reports[1].find(L"nobody waits"), std::wstring::npos);
    // Both reports, from a handler and from an action, came outside any catch block.
    EXPECT_EQ(handlingWhenReported, (std::vector<bool>{false, false}));
}

// ---- InvokeAsync ----

namespace {
struct ResumeRecord {
    // Thread ids of the action and of the code after the await; 0 until set.
    DWORD actionThread = 0;
    DWORD continuationThread = 0;
    bool continuedInsideInvokeMessage = false;
    std::atomic<bool> done{false};
};

// Started on the pool thread; where it resumes after the await shows which thread InvokeAsync
// completes its task on.
Task<void> AwaitOnPool(Task<void> invoke, TestWindow* window, ResumeRecord* record) {
    co_await std::move(invoke);
    record->continuationThread = GetCurrentThreadId();
    record->continuedInsideInvokeMessage = window->insideInvokeMessage;
    record->done = true;
}

// On a pool thread: post, start waiting, and only then let the window thread go on.
Task<void> PostFromPool(TestWindow* window, ResumeRecord* record, HANDLE waiting) {
    co_await Tarnu::Async::SwitchToThreadPool();
    Task<void> invoke = window->InvokeAsync([record] { record->actionThread = GetCurrentThreadId(); });
    Task<void> waiter = AwaitOnPool(std::move(invoke), window, record);
    // Signalled after the waiter is registered, so the window thread starts pumping only once the
    // continuation is in place.
    SetEvent(waiting);
    co_await std::move(waiter);
}
}  // namespace

TEST_F(Toolkit, InvokeAsyncFromAPoolThreadResumesOnTheWindowThreadInsideTheMessage) {
    auto window = TopLevel();
    ResumeRecord record;
    HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Task<void> run = PostFromPool(window.get(), &record, waiting);
    ASSERT_EQ(WaitForSingleObject(waiting, 10000), WAIT_OBJECT_0);
    CloseHandle(waiting);
    // The window thread has not pumped yet, so neither the action nor the continuation has run.
    EXPECT_FALSE(record.done);
    ASSERT_TRUE(PumpUntil([&] { return record.done.load(); }));
    EXPECT_EQ(record.actionThread, GetCurrentThreadId());
    EXPECT_EQ(record.continuationThread, GetCurrentThreadId());
    // The continuation ran while the InvokeMessage was still being handled.
    EXPECT_TRUE(record.continuedInsideInvokeMessage);
    // run completes when its own coroutine finishes after the waiter.
    ASSERT_TRUE(PumpUntil([&] { return run.IsCompleted(); }));
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, ManyThreadsPostAtOnceAndEachThreadsActionsRunInOrder) {
    auto window = TopLevel();
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::vector<std::vector<int>> seen(kThreads);  // touched on the window thread only
    // Each vector is filled only by its own thread and read here after the joins.
    std::vector<Task<void>> tasks[kThreads];
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) YieldProcessor();  // start together
            for (int i = 0; i < kPerThread; ++i)
                tasks[t].push_back(window->InvokeAsync([&seen, t, i] { seen[t].push_back(i); }));
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(PumpUntil([&] {
        for (auto& list : tasks)
            for (auto& task : list)
                if (!task.IsCompleted()) return false;
        return true;
    }));
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
        // Actions from one thread run in the order they were posted, however they interleave with
        // other threads.
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
        for (auto& task : tasks[t]) EXPECT_FALSE(task.IsFaulted());
    }
    // Every completed action released its invoke handles.
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, InvokeAsyncWithoutAnActionHasAlreadyFailed) {
    auto window = TopLevel();
    window->messages.clear();
    // A null action fails the task at once, before anything is posted.
    Task<void> task = window->InvokeAsync(nullptr);
    ASSERT_TRUE(task.IsFaulted());
    try {
        std::rethrow_exception(task.Exception());
    } catch (const Tarnu::ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), L"action");
    }
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
    PumpPending();
    // No InvokeMessage was posted for it.
    for (UINT m : window->messages) EXPECT_NE(m, QuollWindow::InvokeMessage);
}

TEST_F(Toolkit, OnTheWindowThreadTheActionRunsLaterNeverWithinTheCall) {
    auto window = TopLevel();
    bool ran = false;
    // Called on the window thread itself, the action is queued, not run inside the call.
    Task<void> task = window->InvokeAsync([&] { ran = true; });
    EXPECT_FALSE(ran);
    EXPECT_FALSE(task.IsCompleted());
    ASSERT_TRUE(PumpUntil([&] { return task.IsCompleted(); }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(task.IsFaulted());
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, AFailingActionFailsItsWaiterAndTheWindowKeepsWorking) {
    auto window = TopLevel();
    Task<void> failing = window->InvokeAsync([] { throw Tarnu::InvalidDataError(L"action broke"); });
    ASSERT_TRUE(PumpUntil([&] { return failing.IsCompleted(); }));
    ASSERT_TRUE(failing.IsFaulted());
    try {
        std::rethrow_exception(failing.Exception());
    } catch (const Tarnu::InvalidDataError& e) {
        EXPECT_EQ(e.Message(), L"action broke");
    }
    EXPECT_TRUE(reports.empty());  // delivered to its waiter, not reported
    bool ran = false;
    // The window still runs actions after a failed one.
    Task<void> next = window->InvokeAsync([&] { ran = true; });
    ASSERT_TRUE(PumpUntil([&] { return next.IsCompleted(); }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(next.IsFaulted());
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, AFailingActionWithoutWaiterIsReportedAndTheLoopGoesOn) {
    auto window = TopLevel();
    // Without a waiter the failure goes to the reporter; the next action still runs and closes the
    // window, ending the loop.
    window->PostAction([] { throw Tarnu::IoError(L"nobody waits"); });
    window->PostAction([&] { window->SendMessage(WM_CLOSE, 0, 0); });
    QuitWatchdog watchdog(10000);
    window->ShowDialog();
    EXPECT_FALSE(watchdog.Fired());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(L"nobody waits"), std::wstring::npos);
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

namespace {
// Awaits a task and notes, before it takes the task's outcome, whether this thread is inside a
// catch block at that moment.
class NotingAwaiter {
public:
    // Wraps the task's own awaiter and forwards readiness and suspension unchanged.
    NotingAwaiter(Task<void> task, bool* handling) : inner_(std::move(task)), handling_(handling) {}
    bool await_ready() const noexcept { return inner_.await_ready(); }
    bool await_suspend(std::coroutine_handle<> waiter) noexcept { return inner_.await_suspend(waiter); }
    // current_exception is read before the inner awaiter rethrows the action's failure, so it
    // tells whether the coroutine resumed inside a catch block.
    void await_resume() {
        *handling_ = std::current_exception() != nullptr;
        inner_.await_resume();
    }

private:
    Task<void>::Awaiter inner_;
    bool* handling_;
};

// The exception thrown by the awaiter is caught here and its message stored in failure.
Task<void> AwaitNoting(Task<void> task, bool* handling, std::wstring* failure) {
    NotingAwaiter awaiter(std::move(task), handling);
    try {
        co_await awaiter;
    } catch (const Tarnu::Error& e) {
        *failure = e.Message();
    }
}
}  // namespace

TEST_F(Toolkit, TheWaiterOfAFailingActionContinuesWithNoExceptionBeingHandled) {
    auto window = TopLevel();
    Task<void> invoke = window->InvokeAsync([] { throw Tarnu::InvalidDataError(L"action broke"); });
    bool handling = true;
    std::wstring failure;
    Task<void> waiter = AwaitNoting(std::move(invoke), &handling, &failure);
    // The action has not run yet, since nothing has pumped.
    ASSERT_FALSE(waiter.IsCompleted());
    ASSERT_TRUE(PumpUntil([&] { return waiter.IsCompleted(); }));
    EXPECT_EQ(failure, L"action broke");
    // The waiter resumed outside any catch block.
    EXPECT_FALSE(handling);
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, AThrowWhileThePostedActionsAreLockedLeavesInvokeAsyncAndTheWindowWorking) {
    auto window = TopLevel();
    int ran = 0;
    std::vector<Task<void>> posted;
    // Reserving up front keeps posted's own growth from allocating while the failure is armed.
    posted.reserve(1000);
    // The table of waiting actions grows while it is locked: make one of its growths fail.
    bool threw = false;
    // The thread is set before the limit, so the limit is never armed for another thread.
    failAllocationThread = GetCurrentThreadId();
    // From now on the first allocation of 4096 bytes or more on this thread throws, and the limit
    // then resets itself; smaller allocations pass.
    failAllocationOfAtLeast = 4096;
    // Stops at the first throw, or after 1000 calls if no allocation ever reached the limit.
    while (!threw && posted.size() < 1000) {
        try {
            posted.push_back(window->InvokeAsync([&ran] { ++ran; }));
        } catch (const std::bad_alloc&) {
            threw = true;
        }
    }
    // Disarmed in case no call threw.
    failAllocationOfAtLeast = 0;
    ASSERT_TRUE(threw);
    // The failed call left nothing allocated and posted nothing.
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles + 2 * posted.size());

    // Another thread can post: the lock is free. (Bounded, so a lock left held fails the test
    // instead of hanging it.)
    Task<void> fromOtherThread;
    // Manual-reset, so the wait below sees the signal even if it was set before the wait began.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread other([&] {
        fromOtherThread = window->InvokeAsync([&ran] { ++ran; });
        SetEvent(done);
    });
    // A 5 s bound: a lock left held would keep the other thread from returning.
    bool otherPosted = WaitForSingleObject(done, 5000) == WAIT_OBJECT_0;
    if (!otherPosted) {
        // Held for good: the window can neither run its actions nor be destroyed, so drop its
        // messages and leave it and the thread be.
        other.detach();
        // Forgets the window, so TearDown does not try to destroy it.
        tracked.clear();
        MSG msg;
        // Drops the window's queued invoke messages so later pumps do not run them.
        while (PeekMessageW(&msg, window->Handle(), QuollWindow::InvokeMessage, QuollWindow::InvokeMessage, PM_REMOVE)) {
        }
        FAIL() << "InvokeAsync blocked after a throw inside its locked region";
    }
    other.join();
    CloseHandle(done);
    posted.push_back(std::move(fromOtherThread));
    // One more from the window thread, after the failure.
    posted.push_back(window->InvokeAsync([&ran] { ++ran; }));

    ASSERT_TRUE(PumpUntil([&] {
        return std::all_of(posted.begin(), posted.end(), [](const Task<void>& t) { return t.IsCompleted(); });
    }));
    // Every posted action ran exactly once; the failed call added none.
    EXPECT_EQ(ran, static_cast<int>(posted.size()));
    for (auto& task : posted) EXPECT_FALSE(task.IsFaulted());

    // The window's destruction takes the same lock.
    Task<void> late = window->InvokeAsync([&ran] { ++ran; });
    // Destruction fails late while it still waits, without running it.
    window->SendMessage(WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(window->Handle()));
    ASSERT_TRUE(late.IsFaulted());
    EXPECT_THROW(std::rethrow_exception(late.Exception()), Tarnu::ObjectDisposedError);
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, InvokeMessagesThatTheWindowDidNotPostAreIgnored) {
    auto window = TopLevel();
    // Both an lParam of 0 and a pointer the window never posted are answered with 0 and ignored.
    EXPECT_EQ(window->SendMessage(QuollWindow::InvokeMessage, 0, 0), 0);
    int dummy = 0;
    // Not one of its posted actions: never dereferenced.
    EXPECT_EQ(window->SendMessage(QuollWindow::InvokeMessage, 0, reinterpret_cast<LPARAM>(&dummy)), 0);
    EXPECT_TRUE(IsWindow(window->Handle()));
}

TEST_F(Toolkit, DestroyingTheWindowFailsTheActionsStillWaiting) {
    auto window = TopLevel();
    int ran = 0;
    std::vector<Task<void>> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(window->InvokeAsync([&] { ++ran; }));
    // Each waiting action holds two live invoke handles: 3 actions give baseHandles + 6.
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles + 6);
    // Destruction fails all three tasks at once with ObjectDisposedError.
    window->SendMessage(WM_CLOSE, 0, 0);
    for (auto& task : tasks) {
        ASSERT_TRUE(task.IsFaulted());
        EXPECT_THROW(std::rethrow_exception(task.Exception()), Tarnu::ObjectDisposedError);
    }
    // Messages still queued after the destruction run no action.
    PumpPending();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);

    // After destruction InvokeAsync fails at once and takes no handles.
    Task<void> late = window->InvokeAsync([&] { ++ran; });
    ASSERT_TRUE(late.IsFaulted());
    EXPECT_THROW(std::rethrow_exception(late.Exception()), Tarnu::ObjectDisposedError);
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, AFailedPostFailsTheWaiterWithTheReason) {
    // A window whose thread has ended: the system destroyed it along with the thread.
    std::shared_ptr<TestWindow> window;
    // Only the shared_ptr leaves the thread; the native window does not outlive it.
    std::thread([&] { window = QuollWindow::Create<TestWindow>(nullptr, false); }).join();
    ASSERT_NE(window->Handle(), nullptr);
    ASSERT_FALSE(IsWindow(window->Handle()));
    // Whether the object saw WM_DESTROY decides the expected error: a window that knows it is gone
    // answers ObjectDisposedError, otherwise PostMessageW fails and its reason is reported.
    bool toldOfDestroy = std::find(window->messages.begin(), window->messages.end(),
                                   static_cast<UINT>(WM_DESTROY)) != window->messages.end();
    Task<void> task = window->InvokeAsync([] {});
    ASSERT_TRUE(task.IsFaulted());
    if (toldOfDestroy) {
        EXPECT_THROW(std::rethrow_exception(task.Exception()), Tarnu::ObjectDisposedError);
    } else {
        // PostMessageW itself failed: the reason is the system's.
        try {
            std::rethrow_exception(task.Exception());
        } catch (const Tarnu::InvalidOperationError& e) {
            EXPECT_NE(e.Message().find(L"could not be posted to the window: "), std::wstring::npos);
            // Longer than the prefix: the system's own text follows it.
            EXPECT_GT(e.Message().size(), std::wstring(L"The action could not be posted to the window: ").size());
        }
    }
    // Notes in the test output which path this run took.
    RecordProperty("window_procedure_saw_destroy", toldOfDestroy ? "yes" : "no");
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

// ---- fonts and brushes ----

TEST(Drawing, OwnedBrushIsDeletedOnceAndAStockBrushNever) {
    HBRUSH owned = CreateSolidBrush(RGB(10, 20, 30));
    {
        Drawing::Brush brush(owned, true);
        EXPECT_FALSE(brush.Disposed());
        brush.Dispose();
        EXPECT_TRUE(brush.Disposed());
        // GetObjectType returns 0 for a handle that no longer names an object, so the brush was
        // deleted.
        EXPECT_EQ(GetObjectType(owned), 0u);
        brush.Dispose();  // nothing more
    }
    HBRUSH undisposed = CreateSolidBrush(RGB(1, 1, 1));
    { Drawing::Brush brush(undisposed, true); }
    EXPECT_EQ(GetObjectType(undisposed), 0u);

    HBRUSH notOwned = CreateSolidBrush(RGB(40, 50, 60));
    {
        Drawing::Brush brush(notOwned, false);
        brush.Dispose();
        EXPECT_TRUE(brush.Disposed());
    }
    EXPECT_EQ(GetObjectType(notOwned), static_cast<DWORD>(OBJ_BRUSH));
    // A brush not owned by Brush must be deleted by whoever made it.
    DeleteObject(notOwned);
}

TEST(Drawing, FontDefaultStartsAsTheStockGuiFontAndCreateMakesAFont) {
    // Holds only while nothing in this process has set another default font.
    EXPECT_EQ(Font::Default()->Handle(), GetStockObject(DEFAULT_GUI_FONT));
    auto font = Font::Create(L"Segoe UI", 20, 400);
    ASSERT_NE(font->Handle(), nullptr);
    LOGFONTW info{};
    ASSERT_NE(GetObjectW(font->Handle(), sizeof(info), &info), 0);
    // The height is stored as given, not converted from points.
    EXPECT_EQ(info.lfHeight, 20);
    EXPECT_EQ(info.lfWeight, 400);
    EXPECT_STREQ(info.lfFaceName, L"Segoe UI");
}

// ---- records ----

TEST(Records, PointAndSizeHashesAndTexts) {
    EXPECT_EQ(HashMultiplier, -1521134295);
    // These values fit X * M + Y in 32-bit arithmetic, M being HashMultiplier: (1, 0) gives M and
    // (0, 7) gives 7.
    EXPECT_EQ((Point{0, 0}).GetHashCode(), 0);
    EXPECT_EQ((Point{1, 0}).GetHashCode(), -1521134295);
    EXPECT_EQ((Point{0, 7}).GetHashCode(), 7);
    // Wraps in 32 bits: 2 * M = -3042268590 wraps to 1252698706.
    EXPECT_EQ((Point{2, 0}).GetHashCode(), 1252698706);
    EXPECT_EQ((Size{3, 4}).GetHashCode(), HashCombine(3, 4));
    EXPECT_EQ((Point{5, 22}).ToString(), L"Point { X = 5, Y = 22 }");
    EXPECT_EQ((Point{-3, 0}).ToString(), L"Point { X = -3, Y = 0 }");
    EXPECT_EQ((Size{300, 25}).ToString(), L"Size { Width = 300, Height = 25 }");
    EXPECT_EQ((Point{1, 2}), (Point{1, 2}));
    EXPECT_NE((Point{1, 2}), (Point{2, 1}));
}

TEST(Records, ControlInitOptionsEqualityHashAndText) {
    ControlInitOptions a{{5, 22}, {300, 25}};
    ControlInitOptions b{{5, 22}, {300, 25}};
    ControlInitOptions c{{5, 22}, {300, 26}};
    EXPECT_EQ(a.ToString(),
              L"ControlInitOptions { Position = Point { X = 5, Y = 22 }, Size = Size { Width = 300, Height = 25 } }");
    // Equals takes a pointer; null compares unequal and an object equals itself.
    EXPECT_TRUE(a.Equals(&b));
    EXPECT_TRUE(a.Equals(&a));
    EXPECT_FALSE(a.Equals(nullptr));
    EXPECT_FALSE(a.Equals(&c));
    EXPECT_EQ(a.GetHashCode(), b.GetHashCode());
    // The hash folds in a type hash first, then Position, then Size.
    EXPECT_EQ(a.GetHashCode(),
              HashCombine(HashCombine(ControlInitOptions::TypeHash(), a.Position.GetHashCode()), a.Size.GetHashCode()));
    EXPECT_NE(a.GetHashCode(), c.GetHashCode());
}

TEST(Records, RegisteredEventHashAndText) {
    using Key = QuollWindow::RegisteredEvent;
    EXPECT_EQ((Key{0x1234, 0}).GetHashCode(), HashCombine(0x1234, 0));
    // The high half folds in: (0x1_0000_0002 ^ 0x1) keeps 3 in the low half.
    EXPECT_EQ((Key{0x100000002LL, 5}).GetHashCode(), HashCombine(3, 5));
    // Arithmetic shift: -1 ^ -1 is 0.
    EXPECT_EQ((Key{-1, 9}).GetHashCode(), 9);
    EXPECT_EQ((Key{1234, 0}).ToString(), L"RegisteredEvent { Handle = 1234, Code = 0 }");
    EXPECT_EQ((Key{1234, 0}), (Key{1234, 0}));
    EXPECT_NE((Key{1234, 0}), (Key{1234, 1}));
}

TEST_F(Toolkit, EventTargetTextAndEquality) {
    auto window = TopLevel();
    auto button = window->CreateControl<Button>(ControlInitOptions{{0, 0}, {80, 25}});
    button->Click += [](QuollNativeControl&, const EventArgs&) {};
    // The one registration made above is the registry's only entry.
    const auto& entry = window->RegisteredEvents().begin()->second;
    EXPECT_EQ(entry.ToString(), L"EventTarget { Control = Quollkit.Controls.Button, Handler = Quollkit.EventHandler[] }");
    // same holds a copy of the handler list in a new vector, so Equals is true for equal contents,
    // not only for the same vector; an empty list makes other unequal.
    QuollWindow::EventTarget same(entry.Control, std::make_shared<std::vector<QuollWindow::EventTarget::HandlerPtr>>(*entry.Handler));
    EXPECT_TRUE(entry.Equals(same));
    QuollWindow::EventTarget other(entry.Control, std::make_shared<std::vector<QuollWindow::EventTarget::HandlerPtr>>());
    EXPECT_FALSE(entry.Equals(other));
}
