// The pipe reader and its decoding. Its read calls are replaced where a real pipe on this
// platform cannot show the case: an empty write, a cancellation the platform never finds, a
// reader that cannot get its thread's handle.
#include "TestSupport.h"

#include "async/cancellation.h"
#include "support/ProcessExtensions.h"
#include "support/ProcessOutputReader.h"

#include <cstring>
#include <mutex>
#include <thread>

using namespace Tarnu;
using namespace Tarnu::Async;
using namespace Tarnu::TarnuDB;
using namespace ProcessTest;

namespace {

// ---- decoder -------------------------------------------------------------------------------

struct DecoderCase {
    // One table row: the name goes into the failure message, each chunk becomes one Append call,
    // and expected lists every line in order once Finish has run.
    const char* name;
    UINT codePage;
    std::vector<std::string> chunks;
    std::vector<std::wstring> expected;
};

// Builds bytes from integers so a row can hold zero bytes and high bytes next to letters. Each
// value is narrowed to char, so 0xFE stays one byte and a 0 stays inside the string instead of
// ending it as it would in a literal.
std::string Bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out += static_cast<char>(v);
    return out;
}

// Drains every ready line after each Append, as a pipe reader would between reads. Finish then
// releases whatever is still held, and those lines are drained too. The ANSI page defaults to the
// system's, so only CharacterCut chooses its own.
std::vector<std::wstring> DecodeAll(UINT codePage, const std::vector<std::string>& chunks,
                                    UINT ansiCodePage = GetACP()) {
    OutputLineDecoder decoder(codePage, ansiCodePage);
    std::vector<std::wstring> lines;
    for (const std::string& chunk : chunks) {
        decoder.Append(chunk.data(), chunk.size());
        while (auto line = decoder.TakeLine()) lines.push_back(*line);
    }
    decoder.Finish();
    while (auto line = decoder.TakeLine()) lines.push_back(*line);
    // A decoder that still reports pending work after Finish and a full drain fails every row that
    // goes through this helper.
    EXPECT_TRUE(decoder.Done());
    return lines;
}

}  // namespace

// The expected lines pin down the edge cases: a break at the very end adds no empty line, a lone
// CR at the end still closes its line, and bytes cut off at the end of the stream become U+FFFD.
TEST(OutputLineDecoder, SplitsLinesAndDecodesAcrossReads) {
    // This character lies above U+FFFF, so in a Windows wstring it is a surrogate pair; rows that
    // use it check that both halves come out together.
    const std::wstring smile = L"\U0001F600";
    std::vector<DecoderCase> cases = {
        {"CR, LF and CR LF; last line without break", 65001, {"a\rb\nc\r\nd"}, {L"a", L"b", L"c", L"d"}},
        {"CR LF split between reads", 65001, {"one\r", "\ntwo\r", "\n"}, {L"one", L"two"}},
        {"CR at the very end", 65001, {"x\r"}, {L"x"}},
        {"empty lines are handed on", 65001, {"\r\n\r", "\n", "\n"}, {L"", L"", L""}},
        {"a final break adds no empty line", 65001, {"a\r\n"}, {L"a"}},
        {"nothing written", 65001, {}, {}},
        {"UTF-8 characters split between reads", 65001,
         {"\xC3", "\xA9\xE2", "\x82", "\xAC\xF0\x9F", "\x98\x80\n"}, {L"\u00E9\u20AC" + smile}},
        {"UTF-8 mark split between reads switches from the code page", 437,
         {"\xEF", "\xBB", "\xBFh\xC3\xA9\n"}, {L"h\u00E9"}},
        {"UTF-16 LE mark, odd byte splits", 437,
         {"\xFF", Bytes({0xFE, 'h'}), Bytes({0, 'i', 0, '\r'}), Bytes({0, '\n', 0})}, {L"hi"}},
        {"UTF-16 BE mark and a surrogate pair", 1252, {Bytes({0xFE, 0xFF, 0xD8, 0x3D, 0xDE}), Bytes({0x00, 0, '\n'})}, {smile}},
        {"UTF-32 LE mark", 1252,
         {Bytes({0xFF, 0xFE, 0, 0, 'a', 0, 0}), Bytes({0, 0x00, 0xF6, 0x01, 0x00, '\n', 0, 0, 0})}, {L"a" + smile}},
        {"UTF-32 BE mark", 1252, {Bytes({0, 0, 0xFE, 0xFF, 0, 0, 0, 'z', 0, 0x01, 0xF6, 0x00})}, {L"z" + smile}},
        {"incomplete UTF-8 at the end of the stream", 65001, {"ab\xE2\x82"}, {L"ab\uFFFD"}},
        {"code page 1252 without mark", 1252, {"caf\xE9\r\n", "na\xEFve"}, {L"caf\u00E9", L"na\u00EFve"}},
        {"ANSI code page (no console)", 0, {"x\ny"}, {L"x", L"y"}},
    };
    // Not every system has code page 932 installed, so this row is added only where
    // IsValidCodePage accepts the page instead of failing elsewhere.
    if (IsValidCodePage(932)) {
        // Shift-JIS: the lead byte of U+3042 arrives alone.
        cases.push_back({"double-byte character split between reads", 932, {"\x82", "\xA0\n"}, {L"\u3042"}});
    }
    for (const DecoderCase& c : cases) {
        EXPECT_EQ(DecodeAll(c.codePage, c.chunks), c.expected) << c.name;
    }
}

// Fifty reads of 1000 bytes without a break must give no line, so the partial line is kept across
// reads. The single break then yields one line of 50 × 1000 = 50000 characters.
TEST(OutputLineDecoder, LongLineAcrossManyReads) {
    OutputLineDecoder decoder(65001);
    std::string chunk(1000, 'q');
    for (int i = 0; i < 50; ++i) {
        decoder.Append(chunk.data(), chunk.size());
        EXPECT_FALSE(decoder.TakeLine().has_value());
    }
    decoder.Append("\n", 1);
    auto line = decoder.TakeLine();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, std::wstring(50000, L'q'));
}

namespace {

// A parameter of CharacterCut. ansiCodePage matters only for rows whose codePage is CP_ACP (0);
// those rows hand it to the decoder as the page that 0 stands for.
struct CutCase {
    const char* name;
    UINT codePage;      // what the reader is given
    UINT ansiCodePage;  // what code page 0 stands for
};

// gtest prints a parameter through PrintTo, so a failure names the row instead of dumping the
// struct's raw bytes.
void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class CharacterCut : public testing::TestWithParam<CutCase> {};

// WideCharToMultiByte is called twice: first with no buffer to get the byte count, then to fill
// the string. A failed first call returns 0 or less, which gives an empty string instead of a
// negative size.
std::string Encode(UINT codePage, const std::wstring& text) {
    int n = WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n > 0 ? n : 0), '\0');
    WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    return bytes;
}

// Produces the reference text from one call over all the bytes, where no character can be split;
// every cut below must match it.
std::wstring DecodeWhole(UINT codePage, const std::string& bytes) {
    int n = MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    MultiByteToWideChar(codePage, 0, bytes.data(), static_cast<int>(bytes.size()), text.data(), n);
    return text;
}

}  // namespace

TEST_P(CharacterCut, ACharacterCutByReadsIsDecodedWhole) {
    const CutCase& c = GetParam();
    // CP_ACP is 0, so for the Ansi rows the page actually used to encode is the row's
    // ansiCodePage. For AnsiIsUtf8 that is 65001.
    const UINT effective = c.codePage == CP_ACP ? c.ansiCodePage : c.codePage;
    if (!IsValidCodePage(effective)) GTEST_SKIP() << "code page " << effective << " is not installed on this system";
    // Characters of one to four bytes in the pages below; one a page lacks becomes its '?'.
    const std::string bytes = Encode(effective, L"a\u00E9\u4E2D\u3042\U0001F600z");
    const std::wstring whole = DecodeWhole(effective, bytes);
    // If every character encoded to a single byte, the byte count would equal the character count
    // and no cut could split a character, so the test would prove nothing.
    ASSERT_GT(bytes.size(), whole.size()) << "no multi-byte character in the text";
    // Every way of cutting the bytes into three reads, an empty middle one included.
    for (size_t i = 1; i < bytes.size(); ++i) {
        for (size_t j = i; j < bytes.size(); ++j) {
            // The third read ends in CR LF, so the line is closed by a break and not by Finish.
            // The result must be exactly one line equal to the one-call decoding.
            const std::vector<std::string> reads{bytes.substr(0, i), bytes.substr(i, j - i), bytes.substr(j) + "\r\n"};
            // ASSERT stops at the first bad cut, so a broken decoder reports one pair of cut
            // positions instead of one failure per pair.
            ASSERT_EQ(DecodeAll(c.codePage, reads, c.ansiCodePage), std::vector<std::wstring>{whole})
                << "cut at " << i << " and " << j;
        }
    }
}

// Each row becomes a test named after it. The last three pass CP_ACP together with a chosen ANSI
// page, so splitting must follow the page the decoder was given, not the system's own.
INSTANTIATE_TEST_SUITE_P(CodePages, CharacterCut,
                         testing::Values(CutCase{"ShiftJis", 932, 1252}, CutCase{"Gbk", 936, 1252},
                                         CutCase{"Korean", 949, 1252}, CutCase{"Big5", 950, 1252},
                                         CutCase{"Gb18030", 54936, 1252}, CutCase{"Utf8", 65001, 1252},
                                         CutCase{"AnsiIsUtf8", CP_ACP, 65001}, CutCase{"AnsiIsGb18030", CP_ACP, 54936},
                                         CutCase{"AnsiIsShiftJis", CP_ACP, 932}),
                         [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// IncompleteTail returns how many trailing bytes start a character that is still missing bytes. A
// complete final character gives 0. For 65001 "a\xF0\x9F\x98", 0xF0 opens a four-byte UTF-8
// sequence and only three of its bytes are present, so the tail is 3. For 932 "\x82\xA0\x82", the
// first two bytes form a whole character (the split row above decodes them to U+3042), so only the
// last lead byte counts and the tail is 1.
TEST(OutputLineDecoder, FindsTheStartOfAnIncompleteCharacter) {
    struct Case {
        UINT codePage;
        std::string bytes;
        size_t tail;
    };
    // 65001 has no lead-byte table either, so it takes the way GB18030 does (which this
    // system may not have; its rows run where it is installed).
    const std::vector<Case> cases = {
        {65001, "ab", 0},
        {65001, "a\xF0\x9F\x98\x80", 0},
        {65001, "a\xF0\x9F\x98", 3},
        {65001, "a\xF0\x9F", 2},
        {65001, "a\xF0", 1},
        {65001, "\xE2\x82", 2},
        {932, "a\x82\xA0", 0},
        {932, "a\x82", 1},
        {932, "\x82\xA0\x82", 1},
        {1252, "a\x82", 0},
        {54936, "\x95\x32\x82\x36", 0},
        {54936, "a\x95\x32\x82", 3},
        {54936, "\xD6\xD0\x95\x32", 2},
        {54936, "a\x95", 1},
    };
    for (const Case& c : cases) {
        // Rows for code pages this system lacks are skipped silently instead of failing.
        if (!IsValidCodePage(c.codePage)) continue;
        EXPECT_EQ(OutputLineDecoder::IncompleteTail(c.codePage, c.bytes), c.tail)
            << "code page " << c.codePage << ", " << c.bytes.size() << " bytes";
    }
}

// ---- pipe reader ---------------------------------------------------------------------------

namespace {

// Each read returns the next step of a script; after the script, the pipe is broken.
class ScriptedReads : public PipeReadCalls {
public:
    // ok is what Read returns. The bytes are copied into the caller's buffer, up to its size.
    // error becomes the last error only when ok is FALSE.
    struct Step {
        BOOL ok;
        std::string bytes;
        DWORD error;
    };
    static Step Data(std::string bytes) { return {TRUE, std::move(bytes), ERROR_SUCCESS}; }
    // A successful read of zero bytes. The reader must take it as an empty write by the child and
    // read again, not as the end of the stream.
    static Step Empty() { return {TRUE, {}, ERROR_SUCCESS}; }
    static Step Fails(DWORD error) { return {FALSE, {}, error}; }

    explicit ScriptedReads(std::vector<Step> steps) : steps_(std::move(steps)) {}

    // Once the script is used up, each further call reports ERROR_BROKEN_PIPE with a count of 0,
    // so a reader that keeps reading ends instead of blocking. A step longer than size is cut to
    // size and the rest is dropped, not carried over to the next read.
    BOOL Read(HANDLE, void* buffer, DWORD size, DWORD* count) noexcept override {
        if (next_ >= steps_.size()) {
            *count = 0;
            SetLastError(ERROR_BROKEN_PIPE);
            return FALSE;
        }
        const Step& step = steps_[next_++];
        *count = static_cast<DWORD>(std::min<size_t>(size, step.bytes.size()));
        std::memcpy(buffer, step.bytes.data(), *count);
        if (!step.ok) SetLastError(step.error);
        return step.ok;
    }

    // Counts only the scripted steps consumed. Equal to the script length, it shows the reader
    // stopped at the ending step and made no read after it.
    size_t ReadsMade() const { return next_; }

private:
    std::vector<Step> steps_;
    size_t next_ = 0;
};

}  // namespace

// Each script ends in ERROR_BROKEN_PIPE or ERROR_HANDLE_EOF. The lines show that empty reads
// neither end the stream nor break a line, even one that falls between CR and LF.
TEST(ProcessOutputReader, OnlyABrokenPipeOrEndOfFileEndsTheStream) {
    using S = ScriptedReads;
    struct Case {
        const char* name;
        std::vector<S::Step> reads;
        std::vector<std::wstring> lines;
    };
    // A read of 0 bytes that succeeds is an empty write of the child, not the end.
    const std::vector<Case> cases = {
        {"an empty write inside a line",
         {S::Data("one\r\ntw"), S::Empty(), S::Data("o\r\n"), S::Fails(ERROR_BROKEN_PIPE)},
         {L"one", L"two"}},
        {"empty writes first, between and last",
         {S::Empty(), S::Empty(), S::Data("a"), S::Empty(), S::Data("b\n"), S::Empty(), S::Fails(ERROR_HANDLE_EOF)},
         {L"ab"}},
        {"an empty write between CR and LF",
         {S::Data("x\r"), S::Empty(), S::Data("\ny"), S::Fails(ERROR_BROKEN_PIPE)},
         {L"x", L"y"}},
    };
    for (const Case& c : cases) {
        auto calls = std::make_shared<ScriptedReads>(c.reads);
        // An empty handle is enough here because the scripted Read never touches it.
        ProcessOutputReader reader(UniqueHandle(), 65001, calls);
        CancellationTokenSource source;  // a token that can fire: the stoppable read
        std::vector<std::wstring> lines;
        while (auto line = reader.ReadLine(source.Token())) lines.push_back(*line);
        EXPECT_EQ(lines, c.lines) << c.name;
        EXPECT_EQ(calls->ReadsMade(), c.reads.size()) << c.name;
    }
}

// The line completed before the failing read is still handed out. The next call must then throw
// Win32Error carrying ERROR_ACCESS_DENIED instead of reporting an end of stream.
TEST(ProcessOutputReader, AnyOtherReadErrorIsAFailure) {
    auto calls = std::make_shared<ScriptedReads>(
        std::vector<ScriptedReads::Step>{ScriptedReads::Data("a\n"), ScriptedReads::Fails(ERROR_ACCESS_DENIED)});
    ProcessOutputReader reader(UniqueHandle(), 65001, calls);
    EXPECT_EQ(reader.ReadLine({}), std::optional<std::wstring>(L"a"));
    try {
        reader.ReadLine({});
        ADD_FAILURE() << "no failure";
    } catch (const Win32Error& e) {
        EXPECT_EQ(e.Code(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
}

namespace {

// A read that blocks until released, on a platform whose CancelSynchronousIo never finds it.
class UnfindableRead : public PipeReadCalls {
public:
    // Sets entered so the test knows the reader is inside the read, then blocks until released is
    // set or 60 seconds pass. It then ends like a broken pipe, so ReadLine returns normally.
    BOOL Read(HANDLE, void*, DWORD, DWORD* count) noexcept override {
        SetEvent(entered.get());
        WaitForSingleObject(released.get(), 60000);
        *count = 0;
        SetLastError(ERROR_BROKEN_PIPE);
        return FALSE;
    }
    // Fails with ERROR_NOT_FOUND on every call, as if no read were pending, and counts each
    // attempt. A canceller that keeps retrying therefore never succeeds.
    BOOL CancelRead(HANDLE) noexcept override {
        ++attempts;
        SetLastError(ERROR_NOT_FOUND);
        return FALSE;
    }

    // Both events are manual-reset, so once set they stay set for every later wait.
    UniqueHandle entered{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle released{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<int> attempts{0};
};

// A platform on which the reader cannot get a handle to its own thread to stop its read.
class NoThreadHandle : public PipeReadCalls {
public:
    // Fails on every call, so the reader never holds a thread handle it could use to stop its own
    // blocking read.
    BOOL OpenCurrentThread(HANDLE*) noexcept override {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
};

}  // namespace

// The data is written and the writer closed before the reader exists. Both lines must come back,
// the last one without a break. The second nullopt shows that asking again after the end gives
// nullopt again instead of blocking or throwing.
TEST(ProcessOutputReader, ReadsLinesUntilTheWriterCloses) {
    UniqueHandle read, write;
    ASSERT_TRUE(CreatePipe(read.put(), write.put(), nullptr, 0));
    std::string text = "first\r\nsecond";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(write.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    // Closing the only write end makes the read that follows the data end with a broken pipe.
    write.reset();
    ProcessOutputReader reader(std::move(read), 65001);
    CancellationToken none;
    EXPECT_EQ(reader.ReadLine(none), std::optional<std::wstring>(L"first"));
    EXPECT_EQ(reader.ReadLine(none), std::optional<std::wstring>(L"second"));
    EXPECT_EQ(reader.ReadLine(none), std::nullopt);
    EXPECT_EQ(reader.ReadLine(none), std::nullopt);
}

TEST(ProcessOutputReader, CancellationStopsABlockedRead) {
    // Also a reader that cannot get a handle to its thread to stop a blocking read with.
    struct Case {
        const char* name;
        std::shared_ptr<PipeReadCalls> calls;
    };
    const std::vector<Case> cases = {
        {"the system's calls", PipeReadCalls::System()},
        {"no handle to the reader's thread", std::make_shared<NoThreadHandle>()},
    };
    for (const Case& c : cases) {
        UniqueHandle read, write;
        ASSERT_TRUE(CreatePipe(read.put(), write.put(), nullptr, 0));
        auto reader = std::make_shared<ProcessOutputReader>(std::move(read), 65001, c.calls);
        CancellationTokenSource source;
        UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::atomic<int> outcome{0};  // 1 cancelled, 2 something else
        std::thread t([&] {
            try {
                reader->ReadLine(source.Token());
                outcome = 2;
            } catch (const OperationCanceledError&) {
                outcome = 1;
            } catch (...) {
                outcome = 2;
            }
            SetEvent(done.get());
        });
        Sleep(200);  // let it enter ReadFile (and also cover the case where it has not yet)
        source.Cancel();
        DWORD wait = WaitForSingleObject(done.get(), 10000);
        // If cancellation failed, closing the write end breaks the pipe so that ReadLine returns
        // and join cannot hang. The EXPECT below still records the failure.
        if (wait != WAIT_OBJECT_0) write.reset();  // unblock it so the thread can be joined
        t.join();
        EXPECT_EQ(wait, WAIT_OBJECT_0) << "the read was not stopped: " << c.name;
        EXPECT_EQ(outcome.load(), 1) << c.name;
        // Once cancelled, every later read ends at once.
        EXPECT_THROW(reader->ReadLine(source.Token()), OperationCanceledError) << c.name;
    }
}

// Twenty rounds call Cancel right after starting the thread, so in some rounds the cancellation
// lands before the read has begun. Every round must still end within 10 seconds with
// OperationCanceledError.
TEST(ProcessOutputReader, CancellationRightAtTheStartOfTheRead) {
    // The canceller may come before the reader has entered ReadFile; it must retry, not give up.
    for (int round = 0; round < 20; ++round) {
        UniqueHandle read, write;
        ASSERT_TRUE(CreatePipe(read.put(), write.put(), nullptr, 0));
        ProcessOutputReader reader(std::move(read), 65001);
        CancellationTokenSource source;
        UniqueHandle done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::atomic<bool> cancelled{false};
        std::thread t([&] {
            try {
                reader.ReadLine(source.Token());
            } catch (const OperationCanceledError&) {
                cancelled = true;
            } catch (...) {
            }
            SetEvent(done.get());
        });
        source.Cancel();
        DWORD wait = WaitForSingleObject(done.get(), 10000);
        if (wait != WAIT_OBJECT_0) write.reset();
        t.join();
        ASSERT_EQ(wait, WAIT_OBJECT_0) << "round " << round;
        EXPECT_TRUE(cancelled.load());
    }
}

// The reader sits in a read that CancelRead can never reach. Cancel runs on a thread of its own
// and must return within kStopReadLimitMs plus 10 seconds instead of waiting for the read. An
// attempt count above zero shows it did try.
TEST(ProcessOutputReader, StoppingAReadThatCannotBeFoundGivesUpWithinItsLimit) {
    auto calls = std::make_shared<UnfindableRead>();
    ProcessOutputReader reader(UniqueHandle(), 65001, calls);
    CancellationTokenSource source;
    std::thread readerThread([&] {
        try {
            reader.ReadLine(source.Token());
        } catch (...) {
        }
    });
    // The canceller starts only after the read has been entered, so its attempts meet a read that
    // is already pending.
    EXPECT_EQ(WaitForSingleObject(calls->entered.get(), 10000), WAIT_OBJECT_0);
    UniqueHandle cancelled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::thread canceller([&] {
        source.Cancel();
        SetEvent(cancelled.get());
    });
    DWORD wait = WaitForSingleObject(cancelled.get(), ProcessOutputReader::kStopReadLimitMs + 10000);
    // The read ends; a canceller that is still trying stops with it.
    SetEvent(calls->released.get());
    // Both joins come after released is set, because the reader thread stays blocked until then.
    canceller.join();
    readerThread.join();
    EXPECT_EQ(wait, WAIT_OBJECT_0) << "the canceller did not give up";
    EXPECT_GT(calls->attempts.load(), 0);
}

// With NoThreadHandle the read cannot be stopped, yet readAsync must still deliver all 300 lines
// of about 1000 bytes each, in order, until the writer closes.
TEST(ProcessOutputReader, AReaderThatCannotBeMadeStoppableStillDrainsThePipe) {
    UniqueHandle read, write;
    ASSERT_TRUE(CreatePipe(read.put(), write.put(), nullptr, 0));
    auto reader = std::make_shared<ProcessOutputReader>(std::move(read), 65001, std::make_shared<NoThreadHandle>());
    // Far more than the pipe holds: a reader that stopped would leave the writer blocked.
    constexpr int kLines = 300;
    // Each line starts with its index, so a lost, doubled or reordered line fails at that index.
    // The letter cycles through a to z.
    auto expectedLine = [](int i) { return std::to_string(i) + std::string(1000, static_cast<char>('a' + i % 26)); };
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) {
            std::string line = expectedLine(i) + "\r\n";
            DWORD written = 0;
            // A failed write ends the loop, so the writer thread can always be joined.
            if (!WriteFile(write.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) break;
        }
        write.reset();
    });
    std::vector<std::wstring> lines;
    CancellationTokenSource source;
    WaitBounded(ProcessExtensions::readAsync(reader, [&](const std::wstring& line) { lines.push_back(line); },
                                             source.Token()));
    reader.reset();  // closes our end, so a writer still blocked gives up
    writer.join();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kLines));
    // The lines are ASCII and read with 65001, so converting back to UTF-8 must give the exact
    // bytes that were written.
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(WideToUtf8(lines[i]), expectedLine(i)) << i;
}
