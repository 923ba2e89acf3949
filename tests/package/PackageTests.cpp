// The install package: the embedded package made by the builder, the field limits, and every
// way a package can be broken, each ending in a clear failure rather than a hang.
#include "TarnuDBInstaller/EngineFiles.h"
#include "TarnuDBInstaller/InstallMan.h"
#include "TarnuDBInstaller/PackageStreams.h"
#include "async/errors.h"
#include "async/handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/TestFiles.h"

using namespace Tarnu;
using namespace Tarnu::TarnuDB::Installer;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- packages made in memory -------------------------------------------------------------------

// A brotli stream of stored (uncompressed) meta-blocks: any decoded bytes, no encoder needed.
Bytes StoredBrotli(const Bytes& data, bool finish = true) {
    Bytes out;
    // bits holds the bits not yet flushed, lowest first, and used counts them; after each put
    // fewer than 8 remain, so a 32-bit value plus up to 7 pending bits always fits in 64.
    uint64_t bits = 0;
    int used = 0;
    // Brotli reads fields low bit first, so put ORs the value above the pending bits and flushes
    // whole bytes from the bottom. For example, put(0,1) then put(1,1) leaves bits 0b10 with used
    // 2 and no byte yet. The value must have no bits above count, or they would leak into the next
    // field.
    auto put = [&](uint32_t value, int count) {
        bits |= uint64_t{value} << used;
        used += count;
        while (used >= 8) {
            out.push_back(static_cast<uint8_t>(bits));
            bits >>= 8;
            used -= 8;
        }
    };
    // Pads with zero bits to the next byte boundary, because stored data and the stream's end
    // start on whole bytes; with used at 0 nothing is added.
    auto align = [&] {
        if (used > 0) put(0, 8 - used);
    };
    put(0, 1);  // window 2^16
    // Each meta-block holds at most 65536 bytes because its length goes into 16 bits as n-1. So
    // 200,003 bytes become blocks of 65536, 65536, 65536 and 3395. Empty data gives no block at
    // all, only the closing header.
    for (size_t at = 0; at < data.size(); at += 65536) {
        size_t n = std::min<size_t>(65536, data.size() - at);
        put(0, 1);                               // not last
        put(0, 2);                               // four nibbles
        // n is between 1 and 65536 here, so n-1 always fits the 16 bits.
        put(static_cast<uint32_t>(n - 1), 16);   // length - 1
        put(1, 1);                               // stored
        // The first header takes 21 bits with the window bit, and later headers take 20, so each
        // is padded up to 24 before the raw bytes.
        align();
        // A stored block's bytes are the decoded output unchanged, so the package text comes out
        // exactly as PackageText built it.
        out.insert(out.end(), data.begin() + at, data.begin() + at + n);
    }
    // With finish false the stream has no last block, so a test can append its own header bytes
    // after it or leave the stream unterminated.
    if (finish) {
        put(1, 1);  // last
        put(1, 1);  // and empty
        align();
    }
    return out;
}

// Low seven bits first, with the high bit set on every byte but the last. So 300 gives 0xAC 0x02,
// and 200000 gives 0xC0 0x9A 0x0C. The uint8_t cast drops everything above the low byte, which the
// shift then consumes.
void Put7Bit(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

// Decoded package bytes, field by field.
struct PackageText {
    // The decoded package in order: a 4-byte count, then per entry a length-prefixed name and
    // length-prefixed data.
    Bytes bytes;
    // Little-endian, with two's complement through uint32_t, so -3 becomes FD FF FF FF.
    PackageText& Count(int32_t n) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(static_cast<uint32_t>(n) >> (8 * i)));
        return *this;
    }
    // Appends bytes as they are, so tests can write fields that are cut short or malformed.
    PackageText& Raw(Bytes b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // The prefix counts UTF-8 bytes, not characters, so a euro sign counts 3. The bytes are not
    // checked, so invalid UTF-8 passes through to the reader.
    PackageText& Name(const std::string& utf8) {
        Put7Bit(bytes, utf8.size());
        bytes.insert(bytes.end(), utf8.begin(), utf8.end());
        return *this;
    }
    // Same layout as Name: a 7-bit byte count, then the bytes.
    PackageText& Data(const std::string& data) {
        Put7Bit(bytes, data.size());
        bytes.insert(bytes.end(), data.begin(), data.end());
        return *this;
    }
    // Returns *this like the other fields, so Count(n).Entry(...).Entry(...) builds a whole
    // package in one expression.
    PackageText& Entry(const std::string& name, const std::string& data) { return Name(name).Data(data); }
};

// Wraps the package text in a single pass of stored meta-blocks, ready for WritePackage.
std::unique_ptr<ReadStream> Stored(const PackageText& p) { return std::make_unique<MemoryReadStream>(StoredBrotli(p.bytes)); }

// Hands out at most one byte per read, to drive the decoder's refill path.
class TrickleStream : public ReadStream {
public:
    explicit TrickleStream(std::unique_ptr<ReadStream> inner) : inner_(std::move(inner)) {}
    // Asks the inner stream for at most one byte. A request for 0 stays 0.
    size_t Read(uint8_t* b, size_t n) override { return inner_->Read(b, std::min<size_t>(n, 1)); }
    // Close is passed on, so ownership of closing stays with whoever closes this stream.
    void Close() noexcept override { inner_->Close(); }

private:
    std::unique_ptr<ReadStream> inner_;
};

// Counts Close calls of the compressed stream.
class CloseCounter : public ReadStream {
public:
    CloseCounter(std::unique_ptr<ReadStream> inner, int* closes) : inner_(std::move(inner)), closes_(closes) {}
    size_t Read(uint8_t* b, size_t n) override { return inner_->Read(b, n); }
    // Only counts and never closes the inner stream, so the count is the one thing a test
    // observes. closes_ must outlive this stream.
    void Close() noexcept override { ++*closes_; }

private:
    std::unique_ptr<ReadStream> inner_;
    int* closes_;
};

// ---- files -------------------------------------------------------------------------------------

using TestFiles::RemoveTree;

// True for folders as well as files, since any readable attributes count.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string ReadAll(const std::wstring& path) {
    // Shares read and write, so a file another handle still holds open for writing can be read.
    UniqueFile f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
    // A missing file throws rather than giving an empty string, so a test cannot mistake absence
    // for empty content.
    if (!f) throw Win32Error(GetLastError(), L"cannot open " + path);
    std::string text;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(f.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    return text;
}

void WriteAll(const std::wstring& path, const std::string& text) {
    // CREATE_ALWAYS truncates an existing file, so old content never survives.
    UniqueFile f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    // A failed ASSERT here returns only from WriteAll; the calling test records the failure and
    // goes on.
    ASSERT_TRUE(f);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(f.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
}

// Relative path -> bytes of every file below the folder.
void ListFiles(const std::wstring& root, const std::wstring& relative, std::map<std::wstring, std::string>& out) {
    WIN32_FIND_DATAW data;
    // An empty relative path means the root itself; keys are built with backslashes, as in
    // "a\\b\\c.txt".
    std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
    UniqueFindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &data));
    // A folder that cannot be listed, such as a missing one, adds nothing to out.
    if (!find) return;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring rel = relative.empty() ? name : relative + L"\\" + name;
        // Folders recurse and add no entry of their own, so an empty folder leaves no trace in the
        // map.
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ListFiles(root, rel, out);
        else out[rel] = ReadAll(root + L"\\" + rel);
    } while (FindNextFileW(find.get(), &data));
}

// The names of the files and folders right below the folder.
std::vector<std::wstring> TopLevelNames(const std::wstring& folder) {
    // Lists files and folders alike without descending. Names are sorted so the result can be
    // compared directly.
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    UniqueFindHandle find(FindFirstFileW((folder + L"\\*").c_str(), &data));
    if (!find) return names;
    do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find.get(), &data));
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::wstring> SplitLines(const std::string& utf8) {
    std::vector<std::wstring> lines;
    // Converts to UTF-16 first, so the lines compare with the wide strings the installer logs.
    std::wstring text = Utf8ToWide(utf8);
    size_t start = 0;
    // Each CR LF ends one line; text after the last CR LF is not returned.
    for (size_t at; (at = text.find(L"\r\n", start)) != std::wstring::npos; start = at + 2)
        lines.push_back(text.substr(start, at - start));
    // An empty log gives no lines and passes this check.
    EXPECT_EQ(start, text.size()) << "log does not end with CR LF";
    return lines;
}

// One extraction run into a fresh folder, with its log and status texts.
class Extraction : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        // The process id plus a counter gives each test its own folder, even when several test
        // processes run at once.
        root_ = std::wstring(temp) + L"tarnu-package-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(counter_++);
        // Clears whatever an earlier run with the same id left behind, so CreateDirectoryW below
        // does not fail on an existing folder.
        RemoveTree(root_);
        ASSERT_TRUE(CreateDirectoryW(root_.c_str(), nullptr));
        install_ = root_ + L"\\install";
        ASSERT_TRUE(CreateDirectoryW(install_.c_str(), nullptr));
        man_.InstallPath = install_;
        man_.LogFilePath = root_ + L"\\install.log";
        // Records every status message in order, so a test can check the exact sequence.
        man_.SetStatusMessage.Subscribe([this](InstallMan&, const SetStatusMessageEventArgs& e) { statuses_.push_back(e.Message()); });
        // The log must be open before WritePackage runs, because each test reads the log's lines
        // afterwards.
        ASSERT_TRUE(man_.OpenLog());
    }
    void TearDown() override {
        // Closing the package and the log first releases their handles before the folder tree is
        // removed.
        package_.Close();
        man_.CloseLog();
        RemoveTree(root_);
    }

    // Runs step 3 as the sequence does: on failure, close the package, then the ERROR line.
    std::exception_ptr Run(std::unique_ptr<ReadStream> compressed) {
        std::exception_ptr failure;
        try {
            total_ = man_.WritePackage(package_, std::move(compressed));
        } catch (...) {
            failure = std::current_exception();
            package_.Close();
            man_.LogError(DescribeException(failure));
        }
        return failure;
    }
    std::vector<std::wstring> LogLines() {
        // Closes the log before reading it. Nothing the installer logs after this call is expected
        // in the result.
        man_.CloseLog();
        return SplitLines(ReadAll(man_.LogFilePath));
    }
    std::map<std::wstring, std::string> Installed() {
        std::map<std::wstring, std::string> files;
        // Holds files only, with relative keys, so a test can compare the whole install folder
        // against an exact map.
        ListFiles(install_, L"", files);
        return files;
    }

    // Inline and static, so one counter runs through all fixture instances of the process and no
    // two tests share a folder.
    static inline int counter_ = 0;
    std::wstring root_, install_;
    InstallMan man_;
    InstallPackage package_;
    std::vector<std::wstring> statuses_;
    // -1 marks a WritePackage that never returned a total.
    int64_t total_ = -1;
};

template <class E>
void ExpectKind(const std::exception_ptr& failure, const char* what) {
    // A failed ASSERT returns from ExpectKind only; the caller's test keeps running.
    ASSERT_TRUE(failure) << what << ": no failure";
    try {
        // Rethrowing lets a catch clause match E or any type derived from it.
        std::rethrow_exception(failure);
    } catch (const E&) {
    } catch (...) {
        ADD_FAILURE() << what << ": wrong failure: " << WideToUtf8(DescribeException(failure));
    }
}

}  // namespace

// ---- round trip through the builder -----------------------------------------------------------

TEST_F(Extraction, EmbeddedPackageFromBuilderGivesTheSameFilesAndNames) {
    // A null stream means the program has no embedded package. The stream is only probed and then
    // released, since WritePackage without a stream opens its own.
    std::unique_ptr<ReadStream> resource = InstallMan::OpenPackageStream();
    ASSERT_TRUE(resource) << "no embedded package";
    resource.reset();

    std::exception_ptr failure;
    try {
        total_ = man_.WritePackage(package_);
    } catch (...) {
        failure = std::current_exception();
    }
    ASSERT_FALSE(failure) << WideToUtf8(DescribeException(failure));
    EXPECT_TRUE(package_.IsOpen()) << "the package stays open for the caller";

    // The fixture path uses forward slashes; Z: in front and backslashes in place of slashes turn
    // it into a Windows path to the same folder.
    std::wstring source = L"Z:" + Utf8ToWide(TARNU_ROUNDTRIP_FIXTURE);
    std::replace(source.begin(), source.end(), L'/', L'\\');
    std::map<std::wstring, std::string> expected;
    ListFiles(source, L"", expected);
    // Exactly 8 fixture files are expected; any other count means the folder was not read
    // correctly, and the comparison below would mean nothing.
    ASSERT_EQ(expected.size(), 8u) << "fixture folder not readable at " << WideToUtf8(source);

    // WritePackage's total must equal the sum of every entry's data size.
    int64_t bytes = 0;
    for (const auto& [name, data] : expected) {
        bytes += static_cast<int64_t>(data.size());
        std::wstring path = install_ + L"\\" + name;
        ASSERT_TRUE(Exists(path)) << WideToUtf8(name);
        EXPECT_EQ(ReadAll(path), data) << WideToUtf8(name);
    }
    EXPECT_EQ(Installed().size(), expected.size());
    EXPECT_EQ(total_, bytes);
    // These names hold non-ASCII and CJK text, so they show that UTF-8 names come out as the right
    // UTF-16 paths.
    EXPECT_TRUE(Exists(install_ + L"\\postgres\\share\\donn\u00e9es\\\u00fcber-stra\u00dfe.txt"));
    EXPECT_TRUE(Exists(install_ + L"\\postgres\\share\\\u65e5\u672c\u8a9e\\\u8a2d\u5b9a.conf"));
    // large.txt is bigger than three times 81920 bytes, so a copy in 81920-byte pieces needs at
    // least four rounds.
    EXPECT_GT(ReadAll(install_ + L"\\postgres\\lib\\large.txt").size(), 81920u * 3);

    std::vector<std::wstring> lines = LogLines();
    // Two header lines come first, then one "Writing" line per entry.
    ASSERT_EQ(lines.size(), 2u + expected.size());
    EXPECT_EQ(lines[0], L"Opening install package...");
    EXPECT_EQ(lines[1], L"8 items in package.");
    // Builder order: bytewise by UTF-8 name ("Upper" before "empty", "under" after "readme").
    EXPECT_EQ(lines[2], L"Writing " + install_ + L"\\Upper\\one.txt...");
    EXPECT_EQ(lines[3], L"Writing " + install_ + L"\\empty.dat...");
    EXPECT_EQ(lines.back(), L"Writing " + install_ + L"\\under\\two.txt...");
    // The whole step sends exactly one status message.
    EXPECT_EQ(statuses_, std::vector<std::wstring>{L"Installing TarnuDB..."});
}

TEST_F(Extraction, ResourceBytesReadOneByteAtATimeDecodeTheSame) {
    std::unique_ptr<ReadStream> resource = InstallMan::OpenPackageStream();
    ASSERT_TRUE(resource);
    // 64 MiB is an upper bound for the resource; after the read loop the buffer is cut to the
    // bytes actually read.
    Bytes all(64 * 1024 * 1024);
    size_t n = 0, got;
    while ((got = resource->Read(all.data() + n, all.size() - n)) > 0) n += got;
    all.resize(n);
    // A one-byte reader forces the decoder to refill its input for every byte, and the output must
    // still be identical.
    auto trickle = std::make_unique<TrickleStream>(std::make_unique<MemoryReadStream>(all));
    ASSERT_FALSE(Run(std::move(trickle)));
    EXPECT_EQ(Installed().size(), 8u);
    EXPECT_EQ(ReadAll(install_ + L"\\readme.txt"), "TarnuDB\r\n");
}

TEST_F(Extraction, PackageFromAFile) {
    PackageText p;
    // The total is 3 + 200000 = 200003. d.bin spans four stored meta-blocks, and "a\\b\\c.txt"
    // needs two folders created.
    p.Count(2).Entry("a\\b\\c.txt", "abc").Entry("d.bin", std::string(200000, '\x5A'));
    std::wstring file = root_ + L"\\p.ah";
    Bytes stored = StoredBrotli(p.bytes);
    WriteAll(file, std::string(stored.begin(), stored.end()));
    ASSERT_FALSE(Run(std::make_unique<FileReadStream>(file)));
    EXPECT_EQ(total_, 200003);
    EXPECT_EQ(ReadAll(install_ + L"\\a\\b\\c.txt"), "abc");
    EXPECT_EQ(ReadAll(install_ + L"\\d.bin"), std::string(200000, '\x5A'));
}

// ---- names, folders, counts -------------------------------------------------------------------

TEST_F(Extraction, NamesFoldersAndExistingFiles) {
    // The name is 130 bytes. The euro sign's three bytes sit at offsets 127 to 129, so the first
    // lands in one piece and the other two in the next.
    std::string split(127, 'n');
    split += "\xE2\x82\xAC";  // the euro sign straddles the reader's 128-byte pieces
    // An existing file of the same name is overwritten, and an unrelated file is left alone.
    WriteAll(install_ + L"\\old.txt", "old");
    WriteAll(install_ + L"\\other.txt", "keep me");
    PackageText p;
    // The entry names Dir and dir, which Windows treats as one folder, so both files end up in it.
    p.Count(6)
        .Entry("old.txt", "new")
        .Entry("Dir\\x.txt", "x")
        .Entry("dir\\y.txt", "y")
        .Entry("empty.txt", "")
        .Entry("bad\xFF\xC3.txt", "u")
        .Entry(split, "s");
    ASSERT_FALSE(Run(Stored(p)));
    EXPECT_EQ(ReadAll(install_ + L"\\old.txt"), "new");
    EXPECT_EQ(ReadAll(install_ + L"\\other.txt"), "keep me");
    EXPECT_EQ(ReadAll(install_ + L"\\Dir\\x.txt"), "x");
    EXPECT_EQ(ReadAll(install_ + L"\\dir\\y.txt"), "y");
    EXPECT_TRUE(Exists(install_ + L"\\empty.txt"));
    EXPECT_EQ(ReadAll(install_ + L"\\empty.txt"), "");
    // 0xFF is never valid, and 0xC3 starts a two-byte sequence that "." cannot continue, so each
    // becomes one U+FFFD.
    EXPECT_EQ(ReadAll(install_ + L"\\bad\uFFFD\uFFFD.txt"), "u");
    EXPECT_EQ(ReadAll(install_ + L"\\" + std::wstring(127, L'n') + L"\u20AC"), "s");
    // The total is 3 + 1 + 1 + 0 + 1 + 1 = 7 bytes.
    EXPECT_EQ(total_, 7);
    std::vector<std::wstring> lines = LogLines();
    EXPECT_EQ(lines[1], L"6 items in package.");
    // The log lines are "Opening", the count, then old.txt, Dir\\x.txt and dir\\y.txt, so the
    // fifth line shows the entry's own spelling of its folder.
    EXPECT_EQ(lines[4], L"Writing " + install_ + L"\\dir\\y.txt...");
}

TEST_F(Extraction, ZeroOrNegativeCountWritesNothing) {
    // Each count gets its own InstallMan and log. The entry after the count is never read, because
    // no item is expected.
    for (int32_t count : {0, -3}) {
        InstallMan man;
        man.InstallPath = install_;
        man.LogFilePath = root_ + L"\\count.log";
        ASSERT_TRUE(man.OpenLog());
        InstallPackage package;
        PackageText p;
        p.Count(count).Entry("never.txt", "x");
        // Nothing was written, so the total is 0.
        EXPECT_EQ(man.WritePackage(package, Stored(p)), 0);
        man.CloseLog();
        std::vector<std::wstring> lines = SplitLines(ReadAll(man.LogFilePath));
        EXPECT_EQ(lines, (std::vector<std::wstring>{L"Opening install package...", std::to_wstring(count) + L" items in package."}));
    }
    EXPECT_TRUE(Installed().empty());
}

TEST_F(Extraction, InstallPathWithTrailingBackslashGetsNoSecondOne) {
    // A trailing backslash must not give "install\\\\f.txt" in the path the log shows.
    man_.InstallPath = install_ + L"\\";
    PackageText p;
    p.Count(1).Entry("f.txt", "f");
    ASSERT_FALSE(Run(Stored(p)));
    EXPECT_EQ(LogLines().back(), L"Writing " + install_ + L"\\f.txt...");
}

// ---- field limits -----------------------------------------------------------------------------

TEST(PackageReaderFields, SevenBitLengths) {
    struct Case {
        Bytes in;
        int64_t value;  // when no failure
        // 0 means the read returns value; otherwise the code names the exception type expected.
        int failure;    // 0 none, 1 FormatError, 2 EndOfStreamError
    };
    // Widened to int64_t so both readers share one function type in the table.
    auto read32 = [](Bytes in) {
        PackageReader r(std::make_unique<MemoryReadStream>(std::move(in)));
        return static_cast<int64_t>(r.Read7BitEncodedInt());
    };
    auto read64 = [](Bytes in) {
        PackageReader r(std::make_unique<MemoryReadStream>(std::move(in)));
        return r.Read7BitEncodedInt64();
    };
    // For 32 bits: 0x80 0x00 is an overlong 0 and is accepted; a fifth byte of 0x0F sets all 32
    // bits, giving -1; 0x08 there gives bit 31, INT32_MIN. A fifth byte above 0x0F, or one with
    // the high bit set, is a FormatError, and a cut-short field ends the stream. For 64 bits, a
    // tenth byte of 0x01 gives bit 63 (INT64_MIN), and 0x02 exceeds 64 bits.
    const std::vector<std::pair<std::function<int64_t(Bytes)>, std::vector<Case>>> tables = {
        {read32,
         {{{0x00}, 0, 0},
          {{0x7F}, 127, 0},
          {{0x80, 0x01}, 128, 0},
          {{0xAC, 0x02}, 300, 0},
          {{0x80, 0x00}, 0, 0},
          {{0xFF, 0xFF, 0xFF, 0xFF, 0x07}, 2147483647, 0},
          {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, -1, 0},
          {{0x80, 0x80, 0x80, 0x80, 0x08}, INT32_MIN, 0},
          {{0xFF, 0xFF, 0xFF, 0xFF, 0x10}, 0, 1},
          {{0x80, 0x80, 0x80, 0x80, 0x80}, 0, 1},
          {{0x80, 0x80}, 0, 2},
          {{}, 0, 2}}},
        {read64,
         {{{0xAC, 0x02}, 300, 0},
          {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, INT64_MAX, 0},
          {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, INT64_MIN, 0},
          {{0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}, 0, 1},
          {{0xFF, 0xFF, 0xFF}, 0, 2}}},
    };
    // Any exception other than the two caught escapes and fails the test.
    for (const auto& [read, cases] : tables) {
        for (const Case& c : cases) {
            std::string label = testing::PrintToString(c.in);
            try {
                int64_t v = read(c.in);
                EXPECT_EQ(c.failure, 0) << label << " gave " << v;
                EXPECT_EQ(v, c.value) << label;
            } catch (const FormatError&) {
                EXPECT_EQ(c.failure, 1) << label;
            } catch (const EndOfStreamError&) {
                EXPECT_EQ(c.failure, 2) << label;
            }
        }
    }
}

TEST(PackageReaderFields, ReadsNoFurtherThanTheField) {
    // The fields are an int32 of 3, a string of length 2 "hi" and a 7-bit 5. 'Z' must remain
    // unread, so no read takes more than its field.
    PackageReader r(std::make_unique<MemoryReadStream>(Bytes{0x03, 0x00, 0x00, 0x00, 0x02, 'h', 'i', 0x05, 'Z'}));
    EXPECT_EQ(r.ReadInt32(), 3);
    EXPECT_EQ(r.ReadString(), L"hi");
    EXPECT_EQ(r.Read7BitEncodedInt64(), 5);
    uint8_t next = 0;
    ASSERT_EQ(r.BaseStream().Read(&next, 1), 1u);
    EXPECT_EQ(next, 'Z');
}

TEST(PackageReaderFields, NameLengthIsCappedAtTheLongestWindowsName) {
    // 32,767 UTF-16 units is the limit. A name's length is in UTF-8 bytes: up to three bytes
    // per unit, four per surrogate pair. A length that no name within the limit can have fails
    // before a byte of the name is read; one that could fails as soon as the text is too long.
    auto repeat = [](const std::string& piece, size_t times, const std::string& tail = "") {
        std::string text;
        for (size_t i = 0; i < times; ++i) text += piece;
        return text + tail;
    };
    const std::string euro = "\xE2\x82\xAC", clef = "\xF0\x9D\x84\x9E";  // U+20AC, U+1D11E
    struct Case {
        const char* what;
        int64_t length;   // the declared byte length; -1: the name's own
        std::string name; // the bytes that follow it
        size_t units;     // the text's length when it passes; 0: it fails
        size_t read;      // bytes of the name taken from the stream, passing or failing
    };
    // 98,301 = 32,767 × 3 is the most bytes a valid name can have. 16,383 pairs of four bytes plus
    // one byte make 65,533 bytes and 32,767 units. 32,768 ASCII bytes could be a valid length, so
    // they are read and then refused. 98,302 bytes and 98,304 bytes cannot be a valid length, so
    // they are refused with 0 name bytes read.
    const std::vector<Case> cases = {
        {"32,767 ASCII units", -1, std::string(32767, 'a'), 32767, 32767},
        {"32,767 three-byte units (98,301 bytes)", -1, repeat(euro, 32767), 32767, 98301},
        {"16,383 surrogate pairs and one unit", -1, repeat(clef, 16383, "z"), 32767, 65533},
        {"32,768 ASCII units", -1, std::string(32768, 'a'), 0, 32768},
        {"16,384 surrogate pairs", -1, repeat(clef, 16384), 0, 65536},
        {"98,302 bytes", 98302, std::string(1000, 'a'), 0, 0},
        {"32,768 three-byte units (98,304 bytes)", -1, repeat(euro, 32768), 0, 0},
        {"2,147,483,647 bytes", 2147483647, "abc", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // -1 stands for the name's own byte count.
        int64_t length = c.length < 0 ? static_cast<int64_t>(c.name.size()) : c.length;
        Bytes in;
        Put7Bit(in, static_cast<uint64_t>(length));
        // The prefix length, so Position can be checked as prefix plus the name bytes taken.
        size_t lengthBytes = in.size();
        in.insert(in.end(), c.name.begin(), c.name.end());
        auto stream = std::make_unique<MemoryReadStream>(std::move(in));
        MemoryReadStream* source = stream.get();
        PackageReader reader(std::move(stream));
        try {
            std::wstring text = reader.ReadString();
            EXPECT_EQ(text.size(), c.units);
            EXPECT_NE(c.units, 0u) << "a name over the limit was read";
        } catch (const InvalidDataError& e) {
            EXPECT_EQ(c.units, 0u) << WideToUtf8(e.Message());
            // The message must carry the declared length, such as 98302.
            EXPECT_NE(e.Message().find(std::to_wstring(length)), std::wstring::npos) << WideToUtf8(e.Message());
        } catch (const Error& e) {
            ADD_FAILURE() << "wrong failure: " << WideToUtf8(DescribeException(e));
        }
        // Shows how far the reader got, both when it passes and when it fails.
        EXPECT_EQ(source->Position(), lengthBytes + c.read);
    }
}

// ---- broken packages --------------------------------------------------------------------------

TEST_F(Extraction, TruncatedDataFailsAfterWritingWhatWasThere) {
    PackageText p;
    // second.txt declares 10 data bytes (0x0A) but only 3 follow, so the stream ends inside its
    // data.
    p.Count(2).Entry("first.txt", "complete").Name("second.txt").Raw({0x0A}).Raw({'1', '2', '3'});
    std::exception_ptr failure = Run(Stored(p));
    ExpectKind<EndOfStreamError>(failure, "short data");
    // The bytes that were there are written before the failure.
    EXPECT_EQ(ReadAll(install_ + L"\\second.txt"), "123");
    EXPECT_EQ(ReadAll(install_ + L"\\first.txt"), "complete");
    std::vector<std::wstring> lines = LogLines();
    ASSERT_GE(lines.size(), 2u);
    // The failing entry's "Writing" line comes just before the ERROR line.
    EXPECT_EQ(lines[lines.size() - 2], L"Writing " + install_ + L"\\second.txt...");
    EXPECT_EQ(lines.back().rfind(L"ERROR: EndOfStreamError: ", 0), 0u) << WideToUtf8(lines.back());
}

TEST_F(Extraction, DecoderErrorWhileAnEntryIsWrittenLeavesItsLineLast) {
    // The entry's data stops after 100,000 of 200,000 bytes, where a meta-block header with its
    // reserved bit set follows: the decoder fails in the middle of the entry.
    PackageText p;
    p.Count(2).Entry("ok.txt", "fine").Name("broken.bin");
    // The length is written by hand, because Data would need all 200,000 bytes.
    Put7Bit(p.bytes, 200000);
    p.Raw(Bytes(100000, 0x42));
    // Left unfinished, so the appended header bytes follow the data directly.
    Bytes b = StoredBrotli(p.bytes, /*finish*/ false);
    b.push_back(0x0E);  // not last, metadata nibbles, reserved bit set
    b.push_back(0x00);
    std::exception_ptr failure = Run(std::make_unique<MemoryReadStream>(b));
    ExpectKind<InvalidDataError>(failure, "decoder");
    // The file holds at most the 100,000 bytes the decoder produced before failing.
    EXPECT_LE(ReadAll(install_ + L"\\broken.bin").size(), 100000u);  // what the decoder gave before failing
    std::vector<std::wstring> lines = LogLines();
    // The lines are "Opening", the count, Writing ok.txt, Writing broken.bin and ERROR.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[3], L"Writing " + install_ + L"\\broken.bin...");
    EXPECT_EQ(lines[4].rfind(L"ERROR: InvalidDataError: ", 0), 0u) << WideToUtf8(lines[4]);
}

TEST_F(Extraction, BrokenPackagesFailClearly) {
    struct Case {
        const char* what;
        std::function<std::unique_ptr<ReadStream>()> make;
        std::function<void(const std::exception_ptr&)> check;
        const char* absent;  // a file that must not exist afterwards
    };
    // Copies the package into the lambda, so each case builds its stream fresh when it runs.
    auto stored = [](PackageText p) { return [p] { return Stored(p); }; };
    auto eos = [](const std::exception_ptr& f) { ExpectKind<EndOfStreamError>(f, "end of stream"); };
    auto format = [](const std::exception_ptr& f) { ExpectKind<FormatError>(f, "format"); };
    auto invalid = [](const std::exception_ptr& f) { ExpectKind<InvalidDataError>(f, "invalid data"); };
    // 100,000 bytes make two stored blocks; cutting the compressed bytes in half ends the stream
    // inside its data.
    PackageText cutCompressed;
    cutCompressed.Count(1).Entry("cut.txt", std::string(100000, 'c'));
    // "beyond the data": FF FF 01 is 32,767, within the name limit, so it is read until the stream
    // ends. "near 2^31" is 0x7FFFFFFF, refused before reading. The tenth-byte cases give a length
    // of over 64 bits, and INT64_MIN. FF FF 03 declares 65,535 data bytes where one follows.
    std::vector<Case> cases = {
        {"count cut short", stored(PackageText{{0x01, 0x00}}), eos, nullptr},
        {"name cut short", stored(PackageText().Count(1).Raw({0x05, 'a', 'b'})), eos, nullptr},
        {"data length cut short", stored(PackageText().Count(1).Name("x.txt").Raw({0x80})), eos, "x.txt"},
        {"compressed stream cut short",
         [cutCompressed] {
             Bytes b = StoredBrotli(cutCompressed.bytes);
             b.resize(b.size() / 2);
             return std::make_unique<MemoryReadStream>(b);
         },
         eos, nullptr},
        {"reserved bit in the first header", [] { return std::make_unique<MemoryReadStream>(Bytes{0x1C, 0, 0, 0}); }, invalid,
         nullptr},
        {"text, not brotli",
         [] {
             std::string t = "this is plain text and not a brotli stream at all";
             return std::make_unique<MemoryReadStream>(Bytes(t.begin(), t.end()));
         },
         invalid, nullptr},
        {"empty compressed stream", [] { return std::make_unique<MemoryReadStream>(Bytes{}); }, eos, nullptr},
        {"name length fifth byte 0x10", stored(PackageText().Count(1).Raw({0xFF, 0xFF, 0xFF, 0xFF, 0x10})), format, nullptr},
        {"negative name length", stored(PackageText().Count(1).Raw({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})), invalid, nullptr},
        {"name length beyond the data", stored(PackageText().Count(1).Raw({0xFF, 0xFF, 0x01, 'a'})), eos, nullptr},
        {"name length near 2^31", stored(PackageText().Count(1).Raw({0xFF, 0xFF, 0xFF, 0xFF, 0x07, 'a'})), invalid, nullptr},
        {"data length tenth byte 0x02",
         stored(PackageText().Count(1).Name("t.txt").Raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02})), format,
         "t.txt"},
        {"negative data length",
         stored(PackageText().Count(1).Name("n.txt").Raw({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01})), invalid,
         "n.txt"},
        {"data length longer than the data", stored(PackageText().Count(1).Name("l.txt").Raw({0xFF, 0xFF, 0x03, 'z'})), eos,
         nullptr},
    };
    // Each case gets its own package and InstallMan, with no log.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallPackage package;
        InstallMan man;
        man.InstallPath = install_;
        std::exception_ptr failure;
        try {
            man.WritePackage(package, c.make());
        } catch (...) {
            failure = std::current_exception();
        }
        c.check(failure);
        // When the data length is unreadable, the entry's file must not have been created.
        if (c.absent) {
            EXPECT_FALSE(Exists(install_ + L"\\" + Utf8ToWide(c.absent)));
        }
    }
}

// Wine answers FileAllocationInfo with ERROR_CALL_NOT_IMPLEMENTED, so the refusals are played.
DWORD g_reserveError = 0;
// Has the signature of SetFileInformationByHandle. It checks that the call asks for 5000 allocated
// bytes, then fails with the chosen error.
BOOL WINAPI RefuseReservation(HANDLE, FILE_INFO_BY_HANDLE_CLASS cls, LPVOID info, DWORD size) {
    EXPECT_EQ(cls, FileAllocationInfo);
    EXPECT_EQ(size, sizeof(FILE_ALLOCATION_INFO));
    EXPECT_EQ(static_cast<FILE_ALLOCATION_INFO*>(info)->AllocationSize.QuadPart, 5000);
    SetLastError(g_reserveError);
    return FALSE;
}

TEST_F(Extraction, SpaceThatCannotBeReservedFailsAndDeletesTheFile) {
    struct Case {
        DWORD error;
        const wchar_t* message;  // part of the failure; none when the refusal is let pass
    };
    // Disk full, invalid parameter and file too large fail with an IoError and delete the file;
    // access denied and call not implemented are let pass and keep it.
    for (Case c : {Case{ERROR_DISK_FULL, L"not enough space"}, Case{ERROR_INVALID_PARAMETER, L"too large"},
                   Case{ERROR_FILE_TOO_LARGE, L"too large"}, Case{ERROR_ACCESS_DENIED, nullptr},
                   Case{ERROR_CALL_NOT_IMPLEMENTED, nullptr}}) {
        SCOPED_TRACE(c.error);
        // DEL, which a file name may hold, is shown escaped.
        std::wstring path = install_ + L"\\reserved\x7F.bin";
        auto file = std::make_unique<FileWriteStream>(path);
        // The file already holds 3 bytes before the reservation is attempted.
        file->Write(reinterpret_cast<const uint8_t*>("abc"), 3);
        g_reserveError = c.error;
        try {
            ReserveFileSpace(*file, path, 5000, &RefuseReservation);
            EXPECT_EQ(c.message, nullptr);
            file->Close();
            EXPECT_TRUE(Exists(path));
        } catch (const IoError& e) {
            ASSERT_NE(c.message, nullptr) << WideToUtf8(e.Message());
            EXPECT_NE(e.Message().find(c.message), std::wstring::npos) << WideToUtf8(e.Message());
            // The message shows the path with DEL as "U+007F".
            EXPECT_NE(e.Message().find(install_ + L"\\reservedU+007F.bin"), std::wstring::npos) << WideToUtf8(e.Message());
            EXPECT_FALSE(Exists(path));
        }
        // Closes the file, then deletes it. The result is ignored, since the failing cases have
        // already removed it.
        file.reset();
        DeleteFileW(path.c_str());
    }
}

TEST_F(Extraction, UnsafeNamesAreRefusedBeforeAnythingIsWritten) {
    // The names cover an empty name, rooted, drive-relative, absolute and UNC paths, parent-folder
    // escapes with either separator, "." and "..." segments, a segment "..␠" with a trailing
    // space, and a stream colon.
    const char* names[] = {"",          "\\rooted.txt", "/rooted.txt",   "C:drive.txt", "C:\\abs.txt",  "..\\up.txt",
                           "a\\..\\..\\up.txt", ".\\dot.txt", "a\\.",     "a/../../up.txt", "\\\\server\\share\\x",
                           "a\\...\\x", "a\\.. \\x",   "file.txt:stream"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        InstallPackage package;
        InstallMan man;
        man.InstallPath = install_;
        PackageText p;
        p.Count(1).Entry(name, "evil");
        std::exception_ptr failure;
        try {
            man.WritePackage(package, Stored(p));
        } catch (...) {
            failure = std::current_exception();
        }
        ExpectKind<InvalidDataError>(failure, name);
    }
    // The whole test folder, except the fixture's log, must be empty, so no refused name was
    // written anywhere.
    std::map<std::wstring, std::string> around;
    ListFiles(root_, L"", around);
    around.erase(L"install.log");
    EXPECT_TRUE(around.empty()) << WideToUtf8(around.begin()->first);
    EXPECT_FALSE(Exists(L"C:\\abs.txt"));
    // The refusal comes before the entry's "Writing" line.
    PackageText p;
    p.Count(1).Entry("..\\up.txt", "x");
    // A refused name still ends WritePackage with a failure.
    ASSERT_TRUE(Run(Stored(p)));
    std::vector<std::wstring> lines = LogLines();
    // The count is the second-to-last line, so the refusal comes before any "Writing" line.
    EXPECT_EQ(lines[lines.size() - 2], L"1 items in package.");
}

TEST(PackageEntryNames, DeviceNamesInAnySegmentAreUnsafe) {
    // Matching ignores case and applies to every segment, with either separator. A name still
    // counts as a device with an extension, a trailing dot or space before it, or the superscript
    // digits ¹, ² and ³.
    const wchar_t* devices[] = {L"CON",        L"con",         L"Con.txt",        L"aux.h",     L"AUX",      L"Aux.H",
                                L"nul",        L"nul.txt",     L"NUL.tar.gz",     L"nul .txt",  L"nul.",     L"PRN",
                                L"prn.log",    L"COM1",        L"com9.log",       L"Com5",      L"LPT1",     L"lpt9.txt",
                                L"CONIN$",     L"conout$",     L"CONOUT$.txt",    L"lib\\aux.h", L"nul\\x.txt", L"a\\com3\\b",
                                L"share/lpt2/x", L"COM\u00B9",   L"com\u00B2.txt", L"Com\u00B3 .log", L"LPT\u00B9", L"lpt\u00B2.h",
                                L"Lpt\u00B3",    L"a\\COM\u00B3\\b"};
    for (const wchar_t* name : devices) {
        std::wstring reason = UnsafeNameReason(name);
        // The reason must mention "device".
        EXPECT_NE(reason.find(L"device"), std::wstring::npos) << WideToUtf8(name) << ": " << WideToUtf8(reason);
    }
    // Names that only look like devices are ordinary files.
    const wchar_t* ordinary[] = {L"console.txt", L"com10.txt", L"lpt10", L"comx",    L"com",   L"nul_x.txt",
                                 L"xnul.txt",    L"auxiliary.h", L"conin.txt", L"conout", L"a.nul", L"lib\\con_\\aux_.h",
                                 L"com\u00B91", L"lpt\u2074",   L"com\u00BD",  L"COM\u00B9\u00B2"};
    // com10, lpt10, superscript ⁴, ½, and ¹ followed by another digit are not devices. An empty
    // reason means safe.
    for (const wchar_t* name : ordinary) EXPECT_EQ(UnsafeNameReason(name), L"") << WideToUtf8(name);
}

// Only names that Wine maps to nothing outside the prefix: COM1 or LPT1 would reach a port of the
// machine if the refusal were missing. Wine knows no superscript port, so without the refusal
// COM¹ would become a plain file here.
TEST_F(Extraction, DeviceNamesAreRefusedBeforeTheirEntryIsWritten) {
    const char* names[] = {"CON",      "aux.h",   "nul.txt",    "Nul.tar.gz",       "nul .txt",
                           "prn",      "CONOUT$", "lib\\aux.h", "nul\\x.txt",       "COM\xC2\xB9.txt",
                           "lpt\xC2\xB3", "a\\Com\xC2\xB2\\x.txt"};
    // Each name gets its own log file, so lines from earlier names cannot mix in.
    int run = 0;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        InstallMan man;
        man.InstallPath = install_;
        man.LogFilePath = root_ + L"\\device-" + std::to_wstring(run++) + L".log";
        ASSERT_TRUE(man.OpenLog());
        InstallPackage package;
        PackageText p;
        // before.txt comes first, so it shows that the entries before the device name are still
        // written.
        p.Count(2).Entry("before.txt", "first").Entry(name, "to a device");
        std::exception_ptr failure;
        try {
            man.WritePackage(package, Stored(p));
        } catch (...) {
            failure = std::current_exception();
        }
        man.CloseLog();
        ExpectKind<InvalidDataError>(failure, name);
        if (failure) {
            std::wstring text = DescribeException(failure);
            EXPECT_NE(text.find(L"device name"), std::wstring::npos) << WideToUtf8(text);
        }
        std::vector<std::wstring> lines = SplitLines(ReadAll(man.LogFilePath));
        // The last log line belongs to before.txt, so the device entry got no "Writing" line.
        EXPECT_EQ(lines.back(), L"Writing " + install_ + L"\\before.txt...");
        // Nothing of the entry: no folder, no file. (Listed, not looked up: a device name
        // always "exists".)
        EXPECT_EQ(Installed(), (std::map<std::wstring, std::string>{{L"before.txt", "first"}}));
        // Also checks the folders, because Installed lists only files, and a folder left by
        // "nul\\x.txt" would not show there.
        EXPECT_EQ(TopLevelNames(install_), std::vector<std::wstring>{L"before.txt"});
    }
}

namespace {

// A character at which a reader may end the text or break the line: the C0 and C1 controls, DEL,
// and the line and paragraph separators.
bool HoldsControlCharacter(std::wstring_view text) {
    return std::any_of(text.begin(), text.end(), [](wchar_t c) {
        // Below space, DEL through U+009F, and U+2028 and U+2029.
        return c < L' ' || (c >= L'\x7F' && c <= L'\x9F') || c == L'\u2028' || c == L'\u2029';
    });
}

}  // namespace

// A control character in an entry's name is shown as "U+" and its code wherever a message or a
// log line names the entry: a raw NUL ends the text for whoever reads it as a C string (what()
// does), a raw line break splits the log line, and so may a C1 control or a line or paragraph
// separator in some log viewers. Their neighbours stay as they are. The file system still gets
// the name as it is.
TEST_F(Extraction, ControlCharactersInANameAreShownEscapedInItsMessagesAndLogLines) {
    // Ten bytes with 63 bits set plus bit 63 decode to -1 as an int64, a negative data length.
    const Bytes kMinusOne = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01};
    struct Case {
        const char* what;
        PackageText package;
        std::wstring written;  // what the "Writing" line shows of the entry's path; empty when refused first
        std::wstring failure;  // what the failure shows of the name or path
    };
    const std::wstring dir = install_ + L"\\";
    // The NUL is refused before its "Writing" line, so only the quoted name appears. The tab and
    // unit-separator cases fail creating the file or folder and name that path. The last three
    // fail on the negative length. U+2027 and U+202A beside the separators stay raw.
    const Case cases[] = {
        {"a NUL, refused", PackageText().Count(1).Entry(std::string("good.txt\0evil.txt", 17), "x"), L"",
         L"(\"good.txtU+0000evil.txt\")"},
        {"a tab, the file cannot be created", PackageText().Count(1).Entry("tab\there.txt", "x"),
         dir + L"tabU+0009here.txt", L"(" + dir + L"tabU+0009here.txt)"},
        {"a unit separator, the folder cannot be created", PackageText().Count(1).Entry("dir\x1F\\x.txt", "x"),
         dir + L"dirU+001F\\x.txt", L"(" + dir + L"dirU+001F)"},
        {"a line break, a negative data length",
         PackageText().Count(1).Name("forged\r\nWriting other.txt").Raw(kMinusOne),
         dir + L"forgedU+000DU+000AWriting other.txt", L"for " + dir + L"forgedU+000DU+000AWriting other.txt."},
        {"C1 controls (next line among them) beside a no-break space, a negative data length",
         PackageText().Count(1).Name("c1\xC2\x80\xC2\x85\xC2\x9F\xC2\xA0.txt").Raw(kMinusOne),
         dir + L"c1U+0080U+0085U+009F\u00A0.txt", L"for " + dir + L"c1U+0080U+0085U+009F\u00A0.txt."},
        {"line and paragraph separators between their neighbours, a negative data length",
         PackageText().Count(1).Name("sep\xE2\x80\xA7\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAA.txt").Raw(kMinusOne),
         dir + L"sep\u2027U+2028U+2029\u202A.txt", L"for " + dir + L"sep\u2027U+2028U+2029\u202A.txt."},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InstallMan man;
        man.InstallPath = install_;
        man.LogFilePath = root_ + L"\\control-" + std::to_wstring(run++) + L".log";
        ASSERT_TRUE(man.OpenLog());
        InstallPackage package;
        std::exception_ptr failure;
        try {
            man.WritePackage(package, Stored(c.package));
        } catch (...) {
            failure = std::current_exception();
            package.Close();
            man.LogError(DescribeException(failure));
        }
        man.CloseLog();
        ASSERT_TRUE(failure);
        const std::wstring described = DescribeException(failure);
        EXPECT_NE(described.find(c.failure), std::wstring::npos) << WideToUtf8(described);
        // The escaped description contains no control character at all.
        EXPECT_FALSE(HoldsControlCharacter(described)) << WideToUtf8(described);
        try {
            std::rethrow_exception(failure);
        } catch (const Error& e) {
            // what() must be the UTF-8 of Message, so a C-string reader sees the whole escaped
            // text.
            EXPECT_EQ(std::string(e.what()), WideToUtf8(e.Message()));
        }

        const std::string log = ReadAll(man.LogFilePath);
        // No raw NUL reaches the log file.
        EXPECT_EQ(log.find('\0'), std::string::npos);
        std::vector<std::wstring> lines = SplitLines(log);
        ASSERT_GE(lines.size(), 3u);
        for (const std::wstring& line : lines) EXPECT_FALSE(HoldsControlCharacter(line)) << WideToUtf8(line);
        EXPECT_EQ(lines.back(), L"ERROR: " + described);
        // A name refused first leaves the count line second-to-last; otherwise the entry's
        // "Writing" line sits there with the escaped path.
        EXPECT_EQ(lines[lines.size() - 2], c.written.empty() ? L"1 items in package." : L"Writing " + c.written + L"...");
    }
}

// DEL is the one control character a file name may hold: the file gets its name as it is, the
// log line shows it escaped.
TEST_F(Extraction, AFileWhoseNameHoldsDelIsWrittenUnderItsOwnName) {
    PackageText p;
    p.Count(1).Entry("del\x7F.txt", "kept");
    ASSERT_FALSE(Run(Stored(p)));
    // The file's name on disk holds the raw DEL.
    EXPECT_EQ(Installed(), (std::map<std::wstring, std::string>{{L"del\x7F.txt", "kept"}}));
    EXPECT_EQ(LogLines().back(), L"Writing " + install_ + L"\\delU+007F.txt...");
}

TEST_F(Extraction, FolderNameTakenByAFileFails) {
    PackageText p;
    // The first entry creates a file named taken, so the second cannot get a folder of that name.
    p.Count(2).Entry("taken", "a file").Entry("taken\\inside.txt", "x");
    std::exception_ptr failure = Run(Stored(p));
    ASSERT_TRUE(failure);
    // The earlier file is left as it was.
    EXPECT_EQ(ReadAll(install_ + L"\\taken"), "a file");
    std::vector<std::wstring> lines = LogLines();
    EXPECT_EQ(lines[lines.size() - 2], L"Writing " + install_ + L"\\taken\\inside.txt...");
    // The error names taken.
    EXPECT_NE(lines.back().find(L"taken"), std::wstring::npos) << WideToUtf8(lines.back());
}

TEST_F(Extraction, FileThatCannotBeCreatedFailsNamingItsPath) {
    struct Case {
        const char* name;
        DWORD error;
    };
    // A file held open without sharing, and a folder where the file should go.
    UniqueFile held(CreateFileW((install_ + L"\\held.txt").c_str(), GENERIC_READ, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(held);
    // A folder where a file should go makes creating the file fail with access denied.
    ASSERT_TRUE(CreateDirectoryW((install_ + L"\\folder.txt").c_str(), nullptr));
    for (Case c : {Case{"held.txt", ERROR_SHARING_VIOLATION}, Case{"folder.txt", ERROR_ACCESS_DENIED}}) {
        SCOPED_TRACE(c.name);
        std::wstring target = install_ + L"\\" + Utf8ToWide(c.name);
        InstallMan man;
        man.InstallPath = install_;
        InstallPackage package;
        PackageText p;
        p.Count(1).Entry(c.name, "x");
        try {
            man.WritePackage(package, Stored(p));
            ADD_FAILURE() << "the file was written";
        } catch (const Win32Error& e) {
            // The failure keeps the system error code, its system message and the target path.
            EXPECT_EQ(e.Code(), c.error);
            EXPECT_NE(e.Message().find(Win32Error::SystemMessage(c.error)), std::wstring::npos) << WideToUtf8(e.Message());
            EXPECT_NE(e.Message().find(target), std::wstring::npos) << WideToUtf8(e.Message());
        }
    }
}

TEST_F(Extraction, FoldersAreCreatedWithEveryMissingParentAlsoBeyondMaxPath) {
    // The helper every step uses; the package creates each entry's folder with it.
    std::wstring deep = install_ + L"\\" + std::wstring(120, L'a') + L"\\" + std::wstring(120, L'b') + L"\\" +
                        std::wstring(120, L'c');
    // The folder path is longer than MAX_PATH, so the long-path handling is exercised.
    ASSERT_GT(deep.size(), size_t{MAX_PATH});
    CreateDirectoryTree(deep);
    EXPECT_NE(GetFileAttributesW(deep.c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    CreateDirectoryTree(deep);  // an existing directory is no failure
    // Forward and mixed slashes and a trailing separator are all accepted.
    std::wstring slashes = install_ + L"/fwd/slash\\mixed/";
    CreateDirectoryTree(slashes);
    EXPECT_TRUE(Exists(install_ + L"\\fwd\\slash\\mixed"));

    // The same through the package, with a name whose folder is beyond MAX_PATH.
    std::string name = std::string(100, 'p') + "\\" + std::string(100, 'q') + "\\" + std::string(100, 'r') + "\\f.txt";
    PackageText p;
    p.Count(1).Entry(name, "deep");
    ASSERT_FALSE(Run(Stored(p)));
    EXPECT_EQ(ReadAll(install_ + L"\\" + Utf8ToWide(name)), "deep");

    // A file where a directory should be: the failure names it.
    WriteAll(install_ + L"\\file", "x");
    // Both the file itself and a path below it fail with a message naming the file.
    for (const std::wstring& path : {install_ + L"\\file", install_ + L"\\file\\below\\deeper"}) {
        SCOPED_TRACE(WideToUtf8(path));
        try {
            CreateDirectoryTree(path);
            ADD_FAILURE() << "created";
        } catch (const Win32Error& e) {
            EXPECT_NE(e.Message().find(install_ + L"\\file"), std::wstring::npos) << WideToUtf8(e.Message());
        }
    }
}

// ---- ownership ------------------------------------------------------------------------------

TEST(InstallPackageStreams, CloseReachesTheCompressedStreamOnceAlsoAfterAFailure) {
    // Two rounds: an intact package, and 64 bytes of 0xFF that fail with InvalidDataError on the
    // first read.
    for (bool broken : {false, true}) {
        int closes = 0;
        PackageText p;
        p.Count(1).Entry("x", "y");
        Bytes b = StoredBrotli(p.bytes);
        if (broken) b.assign(64, 0xFF);
        {
            InstallPackage package;
            package.Open(std::make_unique<CloseCounter>(std::make_unique<MemoryReadStream>(b), &closes));
            try {
                package.Reader().ReadInt32();
                EXPECT_FALSE(broken);
            } catch (const InvalidDataError&) {
                EXPECT_TRUE(broken);
            }
            // Neither a read nor a failed read closes the stream.
            EXPECT_EQ(closes, 0);
            // The broken package is not closed here, so its destructor must close it.
            if (!broken) package.Close();
            EXPECT_EQ(closes, broken ? 0 : 1);
            // Holds only for the intact package, which must no longer be open after Close.
            EXPECT_FALSE(broken ? false : package.IsOpen());
        }
        // Each round closes the stream exactly once: by Close for the intact package, by the
        // destructor for the broken one.
        EXPECT_EQ(closes, 1) << "broken " << broken;
    }
}

TEST(InstallPackageStreams, ReadAfterCloseIsAClearFailure) {
    PackageText p;
    p.Count(0);
    InstallPackage package;
    package.Open(Stored(p));
    PackageReader& reader = package.Reader();
    EXPECT_EQ(reader.ReadInt32(), 0);
    package.Close();
    // After Close, asking for the reader throws InvalidOperationError instead of returning a dead
    // reader.
    EXPECT_THROW(package.Reader(), InvalidOperationError);
}

TEST(InstallPackageStreams, CopyBytesCopiesExactlyCountAndFailsWhenTheSourceEnds) {
    struct Sink : WriteStream {
        std::string data;
        void Write(const uint8_t* d, size_t n) override { data.append(reinterpret_cast<const char*>(d), n); }
    };
    Bytes source(300000);
    // Values from 0 to 250, so bytes out of order would show.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i % 251);
    MemoryReadStream stream(source);
    Sink sink;
    // Copies exactly 200001 bytes and reads no further into the source.
    InstallMan::CopyBytes(stream, sink, 200001);
    EXPECT_EQ(sink.data.size(), 200001u);
    EXPECT_EQ(stream.Position(), 200001u);
    EXPECT_TRUE(std::equal(sink.data.begin(), sink.data.end(), reinterpret_cast<const char*>(source.data())));
    InstallMan::CopyBytes(stream, sink, 0);
    // Counts of 0 and -5 copy nothing and leave the stream where it was.
    InstallMan::CopyBytes(stream, sink, -5);
    EXPECT_EQ(stream.Position(), 200001u);
    // Only 99999 bytes are left, so 100000 fails after copying them.
    EXPECT_THROW(InstallMan::CopyBytes(stream, sink, 100000), EndOfStreamError);
    // The bytes that were there reach the sink: 200001 + 99999 = 300000.
    EXPECT_EQ(sink.data.size(), 300000u);
}

TEST(BytePoolTest, LendsAtLeastTheAskedSizeAndReusesBuffers) {
    uint8_t* first;
    {
        // The lease goes back to the pool at the end of the block.
        BytePool::Lease a = BytePool::Shared().Rent(81920);
        EXPECT_GE(a.size(), 81920u);
        first = a.data();
    }
    BytePool::Lease b = BytePool::Shared().Rent(81920);
    // The same size asked again gets the same buffer back.
    EXPECT_EQ(b.data(), first);
    BytePool::Lease c = BytePool::Shared().Rent(65520);
    EXPECT_GE(c.size(), 65520u);
    // While b holds that buffer, another lease gets a different one.
    EXPECT_NE(c.data(), b.data());
}

// ---- the installer's own package -------------------------------------------------------------

#ifdef TARNU_STAND_IN_NAMES
TEST(InstallerPackage, CarriesEveryRegisteredStandInProgram) {
    wchar_t self[MAX_PATH];
    // The installer lies next to this test program.
    std::wstring path(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
    path = path.substr(0, path.find_last_of(L'\\') + 1) + L"TarnuDBInstaller.exe";
    // Loaded as data and as an image resource only, so its resource can be read without running
    // it.
    UniqueModule image(LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
    ASSERT_TRUE(image);
    HRSRC found = FindResourceW(image.get(), L"Tarnu.TarnuDB.Installer.package.ah", RT_RCDATA);
    ASSERT_TRUE(found);
    // The resource bytes are read in place from the loaded image.
    auto* data = static_cast<const uint8_t*>(LockResource(LoadResource(image.get(), found)));
    InstallPackage package;
    package.Open(std::make_unique<MemoryReadStream>(data, SizeofResource(image.get(), found)));
    PackageReader& reader = package.Reader();
    std::vector<std::wstring> expected = {TARNU_STAND_IN_NAMES};
    std::sort(expected.begin(), expected.end());
    int32_t count = reader.ReadInt32();
    std::vector<std::wstring> names;
    for (int32_t i = 0; i < count; ++i) {
        names.push_back(reader.ReadString());
        int64_t length = reader.Read7BitEncodedInt64();
        // Every entry must have data.
        ASSERT_GT(length, 0) << WideToUtf8(names.back());
        struct Drop : WriteStream {
            void Write(const uint8_t*, size_t) override {}
        } drop;
        // CopyBytes into a sink that keeps nothing skips each entry's data, so the next name can
        // be read.
        InstallMan::CopyBytes(reader.BaseStream(), drop, length);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
    uint8_t more;
    // The stream must end right after the last entry.
    EXPECT_EQ(reader.BaseStream().Read(&more, 1), 0u) << "nothing follows the last entry";
}
#endif

TEST(InstallerPackage, ProgramWithoutPackageFailsClearly) {
    wchar_t self[MAX_PATH];
    std::wstring path(self, GetModuleFileNameW(nullptr, self, MAX_PATH));
    // The quotes keep a path with spaces whole.
    std::wstring command = L"\"" + path.substr(0, path.find_last_of(L'\\') + 1) + L"package_none.exe\"";
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    UniqueHandle readPipe, writePipe;
    ASSERT_TRUE(CreatePipe(readPipe.put(), writePipe.put(), &sa, 0));
    // The parent's read end is not inherited, so the child holds only the write end.
    SetHandleInformation(readPipe.get(), HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writePipe.get();
    si.hStdError = writePipe.get();
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi));
    UniqueHandle process(pi.hProcess), thread(pi.hThread);
    // The parent's copy of the write end is closed, so ReadFile sees the end once the child exits.
    writePipe.reset();
    std::string output;
    char buffer[512];
    DWORD got;
    while (ReadFile(readPipe.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
    ASSERT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    // NoPackage returns 1 only when WritePackage threw; 3 means it found a package, and 2 means
    // the step passed.
    EXPECT_EQ(code, 1u);
    EXPECT_NE(output.find("InvalidOperationError"), std::string::npos) << output;
    // The output names both the error type and the missing resource.
    EXPECT_NE(output.find("Tarnu.TarnuDB.Installer.package.ah"), std::string::npos) << output;
}
