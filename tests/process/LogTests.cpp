// The install log: file name, encoding, line breaks, concurrent lines, status handlers.
#include "TestSupport.h"

#include "TarnuDBInstaller/InstallMan.h"
#include "TarnuDBInstaller/LogFileWriter.h"
#include "async/threadpool.h"

#include <cstdlib>
#include <new>
#include <thread>

using namespace Tarnu;
using namespace Tarnu::TarnuDB::Installer;
using namespace ProcessTest;

// Heap allocations made by this thread while counting is on: shows whether an operation
// creates objects at all.
// With failing on, every allocation of this thread fails as if memory had run out.
namespace {
thread_local bool t_counting = false;
thread_local size_t t_allocations = 0;
thread_local bool t_failing = false;
}  // namespace

void* operator new(size_t size) {
    if (t_counting) ++t_allocations;
    if (t_failing) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

std::wstring NewLogPath() { return UniquePath(L"log") + L".log"; }

std::string Utf8(const std::wstring& text) { return WideToUtf8(text); }

}  // namespace

TEST(InstallLog, FileNameIsTheTempFolderAndTheLocalStartTime) {
    wchar_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring folder(temp, n);
    if (folder.back() != L'\\') folder += L'\\';

    auto stamp = [] {
        SYSTEMTIME t;
        GetLocalTime(&t);
        wchar_t text[32];
        swprintf(text, 32, L"%04u%02u%02u%02u%02u%02u", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond);
        return std::wstring(text);
    };
    std::wstring before = stamp();
    InstallMan man;
    std::wstring after = stamp();

    const std::wstring prefix = folder + L"TarnuDBInstallLog_";
    ASSERT_EQ(man.LogFilePath.size(), prefix.size() + 14 + 4) << Utf8(man.LogFilePath);
    EXPECT_EQ(man.LogFilePath.substr(0, prefix.size()), prefix);
    EXPECT_EQ(man.LogFilePath.substr(man.LogFilePath.size() - 4), L".log");
    std::wstring digits = man.LogFilePath.substr(prefix.size(), 14);
    for (wchar_t c : digits) EXPECT_TRUE(c >= L'0' && c <= L'9') << Utf8(digits);
    // Fixed-width digits: text order is time order.
    EXPECT_LE(before, digits);
    EXPECT_GE(after, digits);
    EXPECT_FALSE(man.Success);
    EXPECT_FALSE(man.IsLogOpen());
}

TEST(InstallLog, Utf8WithoutMarkAndCrLfAfterEachLine) {
    InstallMan man;
    man.LogFilePath = NewLogPath();
    ASSERT_TRUE(man.OpenLog());
    man.Log(L"plain");
    man.Log(L"h\u00E9llo \u20AC");
    man.LogError(L"broken \U0001F600");
    man.Log(L"");
    man.CloseLog();
    EXPECT_EQ(ReadBytes(man.LogFilePath),
              "plain\r\nh\xC3\xA9llo \xE2\x82\xAC\r\nERROR: broken \xF0\x9F\x98\x80\r\n\r\n");
    // Closed: nothing more is written, and logging is no failure.
    man.Log(L"after close");
    man.LogError(L"after close");
    EXPECT_EQ(ReadBytes(man.LogFilePath).find("after close"), std::string::npos);
}

TEST(InstallLog, AnExistingFileIsReplacedAndOthersMayReadWhileItIsOpen) {
    InstallMan man;
    man.LogFilePath = NewLogPath();
    {
        UniqueFile old(CreateFileW(man.LogFilePath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD written = 0;
        WriteFile(old.get(), "an older run's log that is longer", 33, &written, nullptr);
    }
    ASSERT_TRUE(man.OpenLog());
    man.Log(L"new");
    UniqueFile reader(CreateFileW(man.LogFilePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    EXPECT_TRUE(static_cast<bool>(reader));
    // Nobody else may write it meanwhile.
    UniqueFile writer(CreateFileW(man.LogFilePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(static_cast<bool>(writer));
    man.CloseLog();
    EXPECT_EQ(ReadBytes(man.LogFilePath), "new\r\n");
}

TEST(InstallLog, ALogThatCannotBeCreated) {
    struct Case {
        const char* name;
        std::wstring path;
        bool holdOpen;
    };
    std::vector<Case> cases = {
        {"folder missing", TestFolder() + L"no such folder\\x.log", false},
        {"held open by another run", NewLogPath(), true},
    };
    for (const Case& c : cases) {
        UniqueFile other;
        if (c.holdOpen) {
            other.reset(CreateFileW(c.path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
            ASSERT_TRUE(static_cast<bool>(other));
        }
        InstallMan man;
        man.LogFilePath = c.path;
        std::vector<std::wstring> statuses;
        man.SetStatusMessage.Subscribe(
            [&](InstallMan&, const SetStatusMessageEventArgs& args) { statuses.push_back(args.Message()); });
        EXPECT_FALSE(man.OpenLog()) << c.name;
        EXPECT_FALSE(man.IsLogOpen()) << c.name;
        // Without a log only the status part happens.
        EXPECT_NO_THROW(man.Log(L"status only", true));
        EXPECT_NO_THROW(man.LogError(L"nothing"));
        EXPECT_EQ(statuses, std::vector<std::wstring>{L"status only"}) << c.name;
    }
}

TEST(InstallLog, LinesFromManyThreadsAtOnceEachArriveWhole) {
    InstallMan man;
    man.LogFilePath = NewLogPath();
    ASSERT_TRUE(man.OpenLog());
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    auto lineOf = [](int t, int i) {
        // Lengths up to 2,500 characters cross the 1,024-character and 4,096-byte blocks;
        // some characters take two or three bytes, one a surrogate pair.
        std::wstring fill(static_cast<size_t>((i * 37 + t * 101) % 2500), static_cast<wchar_t>(L'a' + t));
        std::wstring tail = (i % 3 == 0) ? L"\u00E9\u20AC\U0001F600" : L"";
        return L"t" + std::to_wstring(t) + L"-" + std::to_wstring(i) + L":" + fill + tail;
    };
    std::vector<std::thread> threads;
    UniqueHandle go(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            WaitForSingleObject(go.get(), INFINITE);
            for (int i = 0; i < kLines; ++i) {
                if (i % 2) {
                    man.Log(lineOf(t, i));
                } else {
                    man.LogError(lineOf(t, i));
                }
            }
        });
    }
    SetEvent(go.get());
    for (auto& th : threads) th.join();
    man.CloseLog();

    auto lines = ReadLogLines(man.LogFilePath);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        std::wstring body = line.rfind(L"ERROR: ", 0) == 0 ? line.substr(7) : line;
        int t = _wtoi(body.c_str() + 1);
        ASSERT_TRUE(t >= 0 && t < kThreads) << Utf8(line.substr(0, 40));
        int i = next[t]++;
        // Each thread's lines come whole and in its own order.
        ASSERT_EQ(line, (i % 2 ? L"" : L"ERROR: ") + lineOf(t, i)) << "thread " << t << " line " << i;
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines);
}

TEST(InstallLog, ASurrogatePairAcrossTheCharacterBlockIsWrittenIntact) {
    const std::wstring smile = L"\U0001F600";
    // Lengths before the pair put its high half at the last place of a 1,024-character block
    // (1,023 and 2,047), at the first, and around them; also after a line break.
    for (size_t before : {1021u, 1022u, 1023u, 1024u, 2046u, 2047u, 4095u}) {
        InstallMan man;
        man.LogFilePath = NewLogPath();
        ASSERT_TRUE(man.OpenLog());
        man.Log(std::wstring(before, L'a') + smile + L"z");
        // A line whose length puts the next line's pair across a block boundary as well.
        size_t filler = (2040 - before % 1024) % 1024;
        man.Log(std::wstring(filler, L'b'));
        man.Log(smile + smile);
        man.CloseLog();
        std::string expected = std::string(before, 'a') + "\xF0\x9F\x98\x80z\r\n" + std::string(filler, 'b') +
                               "\r\n\xF0\x9F\x98\x80\xF0\x9F\x98\x80\r\n";
        EXPECT_EQ(ReadBytes(man.LogFilePath), expected) << before;
    }
}

TEST(InstallLog, StatusHandlersRunInOrderAfterTheLineIsWritten) {
    InstallMan man;
    man.LogFilePath = NewLogPath();
    ASSERT_TRUE(man.OpenLog());
    std::vector<std::string> calls;
    man.SetStatusMessage.Subscribe([&](InstallMan& sender, const SetStatusMessageEventArgs& args) {
        EXPECT_EQ(&sender, &man);
        calls.push_back("first:" + Utf8(args.Message()));
        // Logging from a handler: the status line is already in the log, and the handler runs
        // outside the log's serialisation (it would deadlock otherwise).
        sender.Log(L"from handler");
    });
    man.SetStatusMessage.Subscribe(
        [&](InstallMan&, const SetStatusMessageEventArgs& args) { calls.push_back("second:" + Utf8(args.Message())); });
    man.SetStatusMessage.Subscribe(
        [&](InstallMan&, const SetStatusMessageEventArgs& args) { calls.push_back("third:" + Utf8(args.Message())); });

    man.Log(L"quiet line");
    EXPECT_TRUE(calls.empty());
    man.Log(L"Stopping service...", true);
    man.SetStatus(L"status only");
    man.CloseLog();

    EXPECT_EQ(calls, (std::vector<std::string>{"first:Stopping service...", "second:Stopping service...",
                                               "third:Stopping service...", "first:status only",
                                               "second:status only", "third:status only"}));
    EXPECT_EQ(ReadLogLines(man.LogFilePath),
              (std::vector<std::wstring>{L"quiet line", L"Stopping service...", L"from handler", L"from handler"}));
}

TEST(InstallLog, AFailingStatusHandlerFailsTheCaller) {
    InstallMan man;
    man.SetStatusMessage.Subscribe([](InstallMan&, const SetStatusMessageEventArgs&) { throw IoError(L"handler"); });
    EXPECT_THROW(man.SetStatus(L"x"), IoError);
}

TEST(InstallLog, NoStatusArgumentIsCreatedWithoutHandlers) {
    // A message longer than the short-string buffer: copying it into an argument object
    // allocates, so the count shows whether one was made.
    const std::wstring message(200, L'm');
    InstallMan man;
    t_allocations = 0;
    t_counting = true;
    man.SetStatus(message);
    t_counting = false;
    EXPECT_EQ(t_allocations, 0u);

    size_t seen = 0;
    man.SetStatusMessage.Subscribe([&](InstallMan&, const SetStatusMessageEventArgs& args) { seen = args.Message().size(); });
    t_allocations = 0;
    t_counting = true;
    man.SetStatus(message);
    t_counting = false;
    EXPECT_GT(t_allocations, 0u);  // the counting itself works
    EXPECT_EQ(seen, message.size());
}

TEST(InstallLog, ServicePasswordArguments) {
    InstallMan man;
    EXPECT_TRUE(man.GetServicePasswordArgs().empty());
    man.ServicePassword = L"";
    EXPECT_TRUE(man.GetServicePasswordArgs().empty());
    man.ServicePassword = L"pw";
    auto args = man.GetServicePasswordArgs();
    ASSERT_EQ(args.size(), 2u);
    EXPECT_EQ(args[0].Value, L"-P");
    EXPECT_FALSE(args[0].IsSensitive);
    EXPECT_EQ(args[1].Value, L"pw");
    EXPECT_TRUE(args[1].IsSensitive);
    EXPECT_EQ(args[1].ToString(), L"XXXXX");
    EXPECT_EQ(args[0].ToString(), L"-P");
}

// ---- a log that cannot be opened, or written -------------------------------------------------

namespace {

// Points TMP and TEMP somewhere GetTempPathW refuses (longer than a path may be), and back.
struct NoTemporaryFolder {
    std::wstring tmp = Get(L"TMP"), temp = Get(L"TEMP");
    NoTemporaryFolder() {
        std::wstring tooLong = L"C:\\" + std::wstring(400, L'x');
        SetEnvironmentVariableW(L"TMP", tooLong.c_str());
        SetEnvironmentVariableW(L"TEMP", tooLong.c_str());
    }
    ~NoTemporaryFolder() {
        SetEnvironmentVariableW(L"TMP", tmp.empty() ? nullptr : tmp.c_str());
        SetEnvironmentVariableW(L"TEMP", temp.empty() ? nullptr : temp.c_str());
    }
    static std::wstring Get(const wchar_t* name) {
        wchar_t value[1024];
        DWORD n = GetEnvironmentVariableW(name, value, 1024);
        return n && n < 1024 ? std::wstring(value, n) : std::wstring();
    }
};

}  // namespace

TEST(InstallLog, WithoutATemporaryFolderThereIsNoLogPathAndNoStepRuns) {
    std::unique_ptr<InstallMan> man;
    {
        NoTemporaryFolder noTemp;
        wchar_t probe[MAX_PATH + 1];
        ASSERT_EQ(GetTempPathW(MAX_PATH + 1, probe), 0u) << "the temporary folder is still found";
        man = std::make_unique<InstallMan>();
    }
    EXPECT_EQ(man->LogFilePath, L"") << Utf8(man->LogFilePath);
    std::wstring stray = man->LogFilePath;  // where an unmended run would write its log

    const std::wstring install = TestFolder() + L"no-temp-install-" + std::to_wstring(GetCurrentProcessId());
    man->InstallPath = install;
    std::vector<std::wstring> statuses;
    man->SetStatusMessage.Subscribe(
        [&](InstallMan&, const SetStatusMessageEventArgs& args) { statuses.push_back(args.Message()); });
    std::wstring result = Async::BlockingWait(man->InstallAsync());
    EXPECT_EQ(result, L"");
    EXPECT_FALSE(man->Success);
    EXPECT_FALSE(man->IsLogOpen());
    EXPECT_TRUE(statuses.empty());
    EXPECT_EQ(GetFileAttributesW(install.c_str()), INVALID_FILE_ATTRIBUTES) << "a step ran";
    if (!stray.empty()) {
        EXPECT_EQ(GetFileAttributesW(stray.c_str()), INVALID_FILE_ATTRIBUTES) << "a log was written";
        DeleteFileW(stray.c_str());
    }
    RemoveDirectoryW(install.c_str());
}

TEST(InstallLog, OpeningTheLogWithoutMemoryFailsLikeAnyOtherFailure) {
    InstallMan man;
    man.LogFilePath = NewLogPath();
    bool opened = true;
    bool threw = false;
    t_failing = true;
    try {
        opened = man.OpenLog();
    } catch (...) {
        threw = true;
    }
    t_failing = false;
    EXPECT_FALSE(threw);
    EXPECT_FALSE(opened);
    EXPECT_FALSE(man.IsLogOpen());
    // Nothing is logged, and a later open works.
    EXPECT_NO_THROW(man.Log(L"not logged"));
    ASSERT_TRUE(man.OpenLog());
    man.Log(L"logged");
    man.CloseLog();
    EXPECT_EQ(ReadBytes(man.LogFilePath), "logged\r\n");
}

namespace {

// The log's block writes for the tests below, scripted per call: pass to WriteFile, write only
// part of the block, fail with a full disk, or succeed with nothing written. Calls past the
// script pass.
enum class WriteStep { Pass, Part, Fail, Nothing };
std::vector<WriteStep> g_writeScript;
size_t g_writeCall = 0;

BOOL WINAPI ScriptedWrite(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    WriteStep step = g_writeCall < g_writeScript.size() ? g_writeScript[g_writeCall] : WriteStep::Pass;
    ++g_writeCall;
    if (step == WriteStep::Fail) {
        *written = 0;
        SetLastError(ERROR_DISK_FULL);
        return FALSE;
    }
    if (step == WriteStep::Nothing) {
        // Success with no byte written.
        *written = 0;
        return TRUE;
    }
    if (step == WriteStep::Part) size = size / 3 + 1;
    return WriteFile(file, data, size, written, overlapped);
}

}  // namespace

TEST(InstallLog, AFailedWriteLosesNoTextAndMergesNoLines) {
    struct Case {
        const char* name;
        std::vector<WriteStep> script;
        int failures;
        DWORD error = ERROR_DISK_FULL;
    };
    using enum WriteStep;
    const Case cases[] = {
        {"first block refused", {Fail}, 1},
        {"part written, then refused", {Part, Fail}, 1},
        {"a later block refused twice", {Pass, Fail, Fail, Pass, Part}, 2},
        {"a write that succeeds with nothing written", {Pass, Nothing, Pass}, 1, ERROR_WRITE_FAULT},
    };
    for (const Case& c : cases) {
        g_writeScript = c.script;
        g_writeCall = 0;
        const std::wstring path = NewLogPath();
        std::string expected;
        int failures = 0;
        {
            LogFileWriter writer(path, &ScriptedWrite);
            // Lines of differing lengths, some with multi-byte characters, over several blocks.
            for (int i = 0; i < 80; ++i) {
                std::wstring line = L"line " + std::to_wstring(i) + L" " +
                                    std::wstring(static_cast<size_t>(150 + (i * 97) % 400), static_cast<wchar_t>(L'a' + i % 26)) +
                                    (i % 4 == 0 ? L"\u00E9\u20AC" : L"");
                expected += Utf8(line) + "\r\n";
                try {
                    writer.WriteLine(line);
                } catch (const Win32Error& e) {
                    ++failures;
                    EXPECT_EQ(e.Code(), c.error) << c.name;
                }
            }
            writer.Close();
        }
        EXPECT_EQ(failures, c.failures) << c.name;
        EXPECT_GT(g_writeCall, c.script.size()) << c.name << ": the script was not used up";
        // Every line whole and in order: nothing lost, nothing glued to the rest of another line.
        const std::string written = ReadBytes(path);
        size_t same = 0;
        while (same < written.size() && same < expected.size() && written[same] == expected[same]) ++same;
        EXPECT_TRUE(written == expected) << c.name << ": " << written.size() << " bytes written of " << expected.size()
                                         << ", the first difference at byte " << same;
    }
    g_writeScript.clear();
}
