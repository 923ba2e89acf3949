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
#include <thread>
#include <vector>

using namespace Quollkit;
using namespace Quollkit::Controls;
using Tarnu::Async::Task;

namespace {

// Dispatches this thread's messages until pred holds or the time is up.
template <class Pred>
bool PumpUntil(Pred pred, DWORD timeoutMs = 5000) {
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

void PumpPending() {
    PumpUntil([] { return false; }, 50);
}

// Ends a modal loop that runs too long: posts WM_QUIT to the window thread after a bound.
class QuitWatchdog {
public:
    explicit QuitWatchdog(DWORD ms) : thread_(GetCurrentThreadId()), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        worker_ = std::thread([this, ms] {
            if (WaitForSingleObject(stop_, ms) == WAIT_TIMEOUT) {
                fired_ = true;
                PostThreadMessageW(thread_, WM_QUIT, 0, 0);
            }
        });
    }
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
    TestWindow(QuollWindow* parent, bool child) : QuollWindow(parent, child) {}

    using QuollWindow::PostAction;

    std::vector<UINT> messages;
    std::function<void(UINT, WPARAM, LPARAM)> onMessage;
    bool cancelClose = false;
    int closingCalls = 0;
    bool insideInvokeMessage = false;

    void OnClosing(ClosingEventArgs& e) override {
        ++closingCalls;
        if (cancelClose) e.Cancel = true;
        QuollWindow::OnClosing(e);
    }

protected:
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

class Toolkit : public testing::Test {
protected:
    void SetUp() override {
        QuollWindow::SetUnhandledErrorReporter(
            [this](QuollWindow&, const std::wstring& description) { reports.push_back(description); });
        baseHandles = QuollWindow::LiveInvokeHandles();
    }
    void TearDown() override {
        for (HWND h : tracked)
            if (IsWindow(h)) DestroyWindow(h);
        PumpPending();
        QuollWindow::SetUnhandledErrorReporter(
            [](QuollWindow&, const std::wstring& d) { ADD_FAILURE() << "unexpected report: " << Tarnu::WideToUtf8(d); });
    }
    template <class T>
    std::shared_ptr<T> Track(std::shared_ptr<T> window) {
        tracked.push_back(window->Handle());
        return window;
    }
    std::shared_ptr<TestWindow> TopLevel(QuollWindow* parent = nullptr) {
        return Track(QuollWindow::Create<TestWindow>(parent, false));
    }
    std::shared_ptr<TestWindow> Child(QuollWindow* parent) { return Track(QuollWindow::Create<TestWindow>(parent, true)); }

    std::vector<std::wstring> reports;
    std::vector<HWND> tracked;
    std::size_t baseHandles = 0;
};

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
thread_local std::vector<Creation>* creations = nullptr;
LRESULT CALLBACK RecordCreateHook(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_CREATEWND && creations) {
        const CREATESTRUCTW* cs = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
        Creation c;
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
    CreationRecorder() : hook_(SetWindowsHookExW(WH_CBT, RecordCreateHook, nullptr, GetCurrentThreadId())) {
        creations = &seen;
    }
    ~CreationRecorder() {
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
    EXPECT_NE(GetWindowLongPtrW(window->Handle(), GWLP_USERDATA), 0);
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
    SendMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_TRUE(weak.expired());
}

TEST_F(Toolkit, ClosedRunsBeforeTheWindowGoesAndDestroyClearsUserDataParentFirst) {
    auto top = TopLevel();
    auto page = Child(top.get());
    HWND topHandle = top->Handle();
    HWND pageHandle = page->Handle();

    bool existedInClosed = false;
    int closedCalls = 0;
    top->Closed += [&](QuollNativeControl& sender, const EventArgs& e) {
        ++closedCalls;
        existedInClosed = IsWindow(topHandle) && IsWindow(pageHandle);
        EXPECT_EQ(&sender, top.get());
        EXPECT_EQ(&e, &EventArgs::Empty);
    };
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
        auto page = Child(top.get());
        weakPage = page;
        button = page->CreateControl<Button>(ControlInitOptions{{5, 5}, {80, 25}});
    }
    bool pageAliveAfterClose = false;
    button->Click += [&](QuollNativeControl& sender, const EventArgs&) {
        SendMessageW(top->Handle(), WM_CLOSE, 0, 0);
        // The page got WM_DESTROY and released its link, but its WM_COMMAND is still running.
        pageAliveAfterClose = !weakPage.expired() && sender.Parent() == weakPage.lock().get();
    };
    SendMessageW(button->Handle(), BM_CLICK, 0, 0);
    EXPECT_TRUE(pageAliveAfterClose);
    EXPECT_TRUE(weakPage.expired());
}

TEST_F(Toolkit, AFailedCreationLeavesHandleZeroAndEverythingQuiet) {
    auto parent = TopLevel();
    HWND gone = parent->Handle();
    DestroyWindow(gone);  // a parent whose native window is gone: the child cannot be created
    auto child = QuollWindow::Create<TestWindow>(parent.get(), true);
    EXPECT_EQ(child->Handle(), nullptr);
    EXPECT_EQ(child->Text(), L"");
    EXPECT_EQ(child->Size(), (Size{0, 0}));
    EXPECT_EQ(child->ClientSize(), (Size{0, 0}));
    auto label = child->CreateControl<Label>(ControlInitOptions{{1, 2}, {3, 4}});
    EXPECT_EQ(label->Handle(), nullptr);
    EXPECT_EQ(label->Parent(), child.get());
    EXPECT_EQ(child->Controls.size(), 1u);
    child->ShowDialog();  // returns at once: nothing could ever close it

    Task<void> task = child->InvokeAsync([] {});
    ASSERT_TRUE(task.IsFaulted());
    EXPECT_THROW(std::rethrow_exception(task.Exception()), Tarnu::ObjectDisposedError);
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

// ---- the modal loop ----

TEST_F(Toolkit, ACancelledCloseKeepsTheWindowAndTheLoop) {
    auto window = TopLevel();
    HWND hwnd = window->Handle();
    window->cancelClose = true;
    int closedCalls = 0;
    window->Closed += [&](QuollNativeControl&, const EventArgs&) { ++closedCalls; };
    bool stillOpenAfterCancel = false;

    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    window->PostAction([&] {
        stillOpenAfterCancel = IsWindow(hwnd) && window->closingCalls == 1 && closedCalls == 0;
        window->cancelClose = false;
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    });
    QuitWatchdog watchdog(10000);
    window->ShowDialog();

    EXPECT_FALSE(watchdog.Fired());
    EXPECT_TRUE(stillOpenAfterCancel);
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
    dialog->PostAction([] { PostQuitMessage(0); });
    QuitWatchdog watchdog(10000);
    dialog->ShowDialog();
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_TRUE(IsWindow(dialog->Handle()));
    EXPECT_TRUE(owner->Enabled());
    EXPECT_EQ(GetFocus(), owner->Handle());
}

TEST_F(Toolkit, ShowDialogLeavesAnAlreadyDisabledParentDisabled) {
    auto owner = TopLevel();
    owner->Enabled(false);
    auto dialog = TopLevel(owner.get());
    dialog->PostAction([&] { dialog->SendMessage(WM_CLOSE, 0, 0); });
    QuitWatchdog watchdog(10000);
    dialog->ShowDialog();
    EXPECT_FALSE(watchdog.Fired());
    EXPECT_FALSE(owner->Enabled());
}

// ---- centring ----

TEST(CenterToScreen, WorkAreaRuleTruncatesTowardZero) {
    struct Case {
        RECT area;
        Size outer;
        Point expected;
    };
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
    auto own = std::make_shared<Drawing::Brush>(CreateSolidBrush(RGB(1, 2, 3)), true);
    coloured->TextColor = RGB(200, 10, 20);
    coloured->BackgroundBrush = own;

    HDC dc = CreateCompatibleDC(nullptr);
    ASSERT_NE(dc, nullptr);
    SetTextColor(dc, RGB(7, 8, 9));
    auto ask = [&](HWND control) {
        return reinterpret_cast<HBRUSH>(
            window->SendMessage(WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    };

    EXPECT_EQ(ask(plain->Handle()), white);
    EXPECT_EQ(GetTextColor(dc), RGB(7, 8, 9));  // no colour: left alone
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
        EXPECT_EQ(reinterpret_cast<HFONT>(k.control->SendMessage(WM_GETFONT, 0, 0)), Font::Default()->Handle()) << i;
    }
    auto progress = std::static_pointer_cast<ProgressBar>(kinds[3].control);
    progress->Value(42);
    EXPECT_EQ(progress->SendMessage(PBM_GETPOS, 0, 0), 42);
}

TEST_F(Toolkit, TextsReadBackWhole) {
    auto window = TopLevel();
    auto edit = window->CreateControl<EditBox>(ControlInitOptions{{0, 0}, {620, 25}});
    auto label = window->CreateControl<Label>(ControlInitOptions{{0, 40}, {620, 25}});
    EXPECT_EQ(edit->Text(), L"");
    for (std::size_t length : {16u, 32u, 64u, 1000u}) {
        std::wstring text;
        for (std::size_t i = 0; i < length; ++i) text.push_back(static_cast<wchar_t>(L'a' + i % 26));
        text[0] = L'C';
        text[1] = L':';
        for (QuollNativeControl* control : {static_cast<QuollNativeControl*>(edit.get()), static_cast<QuollNativeControl*>(label.get())}) {
            control->Text(text);
            EXPECT_EQ(control->Text(), text) << length;
        }
    }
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
    auto top = TopLevel();
    auto page = Child(top.get());
    ASSERT_EQ(page->ClientSize(), (Size{640, 480}));
    for (const auto& c : cases) {
        auto label = page->CreateControl<Label>(ControlInitOptions{{10, 20}, {100, 30}});
        label->ApplyAnchor(c.anchor, c.margins);
        EXPECT_EQ(label->Location(), c.location) << c.name;
        EXPECT_EQ(label->Size(), c.size) << c.name;
    }
}

TEST_F(Toolkit, AnchorWithoutParentChangesNothing) {
    auto window = TopLevel();
    window->Location(Point{30, 40});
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
    EXPECT_EQ(window->RegisteredEvents().size(), 1u);

    // Nothing registered: WM_COMMAND does nothing and answers 0.
    calls.clear();
    EXPECT_EQ(window->SendMessage(WM_COMMAND, MAKEWPARAM(0, BN_CLICKED), 0), 0);
    EXPECT_EQ(window->SendMessage(WM_COMMAND, MAKEWPARAM(0, EN_CHANGE), reinterpret_cast<LPARAM>(button->Handle())), 0);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Toolkit, ControlsWithTheSameHandleShareOneEntryAndTheFirstIsSender) {
    auto parent = TopLevel();
    DestroyWindow(parent->Handle());
    auto broken = QuollWindow::Create<TestWindow>(parent.get(), true);  // handle 0
    auto first = broken->CreateControl<Button>(ControlInitOptions{{0, 0}, {10, 10}});
    auto second = broken->CreateControl<Button>(ControlInitOptions{{0, 0}, {10, 10}});
    ASSERT_EQ(first->Handle(), second->Handle());
    std::vector<QuollNativeControl*> senders;
    first->Click += [&](QuollNativeControl& s, const EventArgs&) { senders.push_back(&s); };
    second->Click += [&](QuollNativeControl& s, const EventArgs&) { senders.push_back(&s); };
    broken->RaiseEvent(nullptr, BN_CLICKED);
    EXPECT_EQ(senders, (std::vector<QuollNativeControl*>{first.get(), first.get()}));
}

TEST_F(Toolkit, RegistrationChecksItsArgumentsAndAParentlessButtonIgnoresHandlers) {
    auto window = TopLevel();
    auto button = window->CreateControl<Button>(ControlInitOptions{{0, 0}, {80, 25}});
    try {
        window->RegisterEvent(nullptr, 0, [](QuollNativeControl&, const EventArgs&) {});
        ADD_FAILURE() << "no error";
    } catch (const Tarnu::ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), L"source");
    }
    try {
        window->RegisterEvent(button.get(), 0, EventHandler());
        ADD_FAILURE() << "no error";
    } catch (const Tarnu::ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), L"handler");
    }
    EXPECT_TRUE(window->RegisteredEvents().empty());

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
    EXPECT_EQ(SendMessageW(button->Handle(), BM_CLICK, 0, 0), 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(L"handler broke"), std::wstring::npos);
    EXPECT_EQ(laterHandlerRuns, 0);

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

// ---- InvokeAsync ----

namespace {
struct ResumeRecord {
    DWORD actionThread = 0;
    DWORD continuationThread = 0;
    bool continuedInsideInvokeMessage = false;
    std::atomic<bool> done{false};
};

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
    EXPECT_FALSE(record.done);
    ASSERT_TRUE(PumpUntil([&] { return record.done.load(); }));
    EXPECT_EQ(record.actionThread, GetCurrentThreadId());
    EXPECT_EQ(record.continuationThread, GetCurrentThreadId());
    EXPECT_TRUE(record.continuedInsideInvokeMessage);
    ASSERT_TRUE(PumpUntil([&] { return run.IsCompleted(); }));
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, InvokeAsyncWithoutAnActionHasAlreadyFailed) {
    auto window = TopLevel();
    window->messages.clear();
    Task<void> task = window->InvokeAsync(nullptr);
    ASSERT_TRUE(task.IsFaulted());
    try {
        std::rethrow_exception(task.Exception());
    } catch (const Tarnu::ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), L"action");
    }
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
    PumpPending();
    for (UINT m : window->messages) EXPECT_NE(m, QuollWindow::InvokeMessage);
}

TEST_F(Toolkit, OnTheWindowThreadTheActionRunsLaterNeverWithinTheCall) {
    auto window = TopLevel();
    bool ran = false;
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
    Task<void> next = window->InvokeAsync([&] { ran = true; });
    ASSERT_TRUE(PumpUntil([&] { return next.IsCompleted(); }));
    EXPECT_TRUE(ran);
    EXPECT_FALSE(next.IsFaulted());
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, AFailingActionWithoutWaiterIsReportedAndTheLoopGoesOn) {
    auto window = TopLevel();
    window->PostAction([] { throw Tarnu::IoError(L"nobody waits"); });
    window->PostAction([&] { window->SendMessage(WM_CLOSE, 0, 0); });
    QuitWatchdog watchdog(10000);
    window->ShowDialog();
    EXPECT_FALSE(watchdog.Fired());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(L"nobody waits"), std::wstring::npos);
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, InvokeMessagesThatTheWindowDidNotPostAreIgnored) {
    auto window = TopLevel();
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
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles + 6);
    window->SendMessage(WM_CLOSE, 0, 0);
    for (auto& task : tasks) {
        ASSERT_TRUE(task.IsFaulted());
        EXPECT_THROW(std::rethrow_exception(task.Exception()), Tarnu::ObjectDisposedError);
    }
    PumpPending();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);

    Task<void> late = window->InvokeAsync([&] { ++ran; });
    ASSERT_TRUE(late.IsFaulted());
    EXPECT_THROW(std::rethrow_exception(late.Exception()), Tarnu::ObjectDisposedError);
    EXPECT_EQ(QuollWindow::LiveInvokeHandles(), baseHandles);
}

TEST_F(Toolkit, AFailedPostFailsTheWaiterWithTheReason) {
    // A window whose thread has ended: the system destroyed it along with the thread.
    std::shared_ptr<TestWindow> window;
    std::thread([&] { window = QuollWindow::Create<TestWindow>(nullptr, false); }).join();
    ASSERT_NE(window->Handle(), nullptr);
    ASSERT_FALSE(IsWindow(window->Handle()));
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
            EXPECT_GT(e.Message().size(), std::wstring(L"The action could not be posted to the window: ").size());
        }
    }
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
    DeleteObject(notOwned);
}

TEST(Drawing, FontDefaultStartsAsTheStockGuiFontAndCreateMakesAFont) {
    EXPECT_EQ(Font::Default()->Handle(), GetStockObject(DEFAULT_GUI_FONT));
    auto font = Font::Create(L"Segoe UI", 20, 400);
    ASSERT_NE(font->Handle(), nullptr);
    LOGFONTW info{};
    ASSERT_NE(GetObjectW(font->Handle(), sizeof(info), &info), 0);
    EXPECT_EQ(info.lfHeight, 20);
    EXPECT_EQ(info.lfWeight, 400);
    EXPECT_STREQ(info.lfFaceName, L"Segoe UI");
}

// ---- records ----

TEST(Records, PointAndSizeHashesAndTexts) {
    EXPECT_EQ(HashMultiplier, -1521134295);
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
    EXPECT_TRUE(a.Equals(&b));
    EXPECT_TRUE(a.Equals(&a));
    EXPECT_FALSE(a.Equals(nullptr));
    EXPECT_FALSE(a.Equals(&c));
    EXPECT_EQ(a.GetHashCode(), b.GetHashCode());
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
    const auto& entry = window->RegisteredEvents().begin()->second;
    EXPECT_EQ(entry.ToString(), L"EventTarget { Control = Quollkit.Controls.Button, Handler = Quollkit.EventHandler[] }");
    QuollWindow::EventTarget same(entry.Control, std::make_shared<std::vector<QuollWindow::EventTarget::HandlerPtr>>(*entry.Handler));
    EXPECT_TRUE(entry.Equals(same));
    QuollWindow::EventTarget other(entry.Control, std::make_shared<std::vector<QuollWindow::EventTarget::HandlerPtr>>());
    EXPECT_FALSE(entry.Equals(other));
}
