// The superuser password: the draw over the random source, the alphabet ranges, pgpass.conf.
#include "TestFiles.h"

#include "async/errors.h"
#include "support/Util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

using Tarnu::TarnuDB::Util;
using namespace DatabaseTests;

namespace {

// Sixty-two characters in draw order: 26 upper-case letters, 26 lower-case letters, then 10
// digits, so a masked byte value of 0 to 61 indexes it directly and 62 or 63 falls past its end.
const std::wstring kAlphabet = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// A random source that hands out scripted bytes in order and records each request's size.
struct ScriptedSource {
    // The bytes are handed out front to back from the cursor `next`, and `requests` keeps the size
    // of every call, so a test can check both what the draw consumed and how it asked for it.
    std::vector<std::uint8_t> bytes;
    std::size_t next = 0;
    std::vector<std::size_t> requests;

    // The returned function captures `this`, so the ScriptedSource must outlive every call to it;
    // asking past the scripted bytes throws, which makes any unexpected extra request fail the
    // test.
    Util::RandomSource Source() {
        return [this](std::uint8_t* buffer, std::size_t size) {
            requests.push_back(size);
            for (std::size_t i = 0; i < size; ++i) {
                if (next >= bytes.size()) throw Tarnu::InvalidOperationError(L"script exhausted");
                buffer[i] = bytes[next++];
            }
        };
    }
};

// The password the draw must give for a byte stream: low six bits index the alphabet, 62 and 63
// are skipped.
std::wstring Expected(const std::vector<std::uint8_t>& bytes) {
    std::wstring out;
    for (std::uint8_t b : bytes) {
        // Stops at 32 characters, the password length, so bytes after the 32nd kept one do not
        // change the result.
        if (out.size() == 32) break;
        // Example: 0x41 masks to 1 and gives 'B'; 0xFF masks to 63 and is skipped.
        if ((b & 63) < 62) out += kAlphabet[b & 63];
    }
    return out;
}

void Append(std::vector<std::uint8_t>& to, std::size_t count, std::uint8_t value) { to.insert(to.end(), count, value); }

void AppendValid(std::vector<std::uint8_t>& to, std::size_t count, std::uint8_t seed) {
    for (std::size_t i = 0; i < count; ++i) {
        // Values that keep high bits set too, so the mask is exercised; never 62/63 after masking.
        to.push_back(static_cast<std::uint8_t>((((seed + i * 7) % 62)) | (i % 4) << 6));
    }
}

}  // namespace

TEST(CharRange, YieldsEveryCodeFromFirstToLastInOrder) {
    std::wstring upper;
    // Both ends are inclusive: 0x41 through 0x5A gives 26 codes.
    for (wchar_t c : Util::CharRange(0x41, 0x5A)) upper += c;
    EXPECT_EQ(upper, L"ABCDEFGHIJKLMNOPQRSTUVWXYZ");

    struct Case {
        std::uint16_t first, last;
        std::size_t count;
    };
    // A last one below the first is an empty range, not an error; ranges ending at 0xFFFF, and the
    // full 65536-code range, must end without wrapping the 16-bit code around.
    for (Case c : {Case{0x30, 0x39, 10}, Case{0x61, 0x61, 1}, Case{0x62, 0x61, 0}, Case{0xFFFE, 0xFFFF, 2},
                   Case{0x0000, 0xFFFF, 65536}}) {
        std::vector<wchar_t> got;
        for (wchar_t ch : Util::CharRange(c.first, c.last)) got.push_back(ch);
        ASSERT_EQ(got.size(), c.count) << c.first << ".." << c.last;
        for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<wchar_t>(c.first + i));
    }
}

TEST(CharRange, AReversedRangeIsRefused) {
    EXPECT_THROW((void)Util::CharRange(0x5A, 0x41), Tarnu::ArgumentError);
}

TEST(CharFromCode, TakesTheLowSixteenBits) {
    // Only the low 16 bits count: 0x10041 gives 0x0041 'A', -1 gives 0xFFFF, and 0x7FFF0030 gives
    // 0x30 '0'.
    EXPECT_EQ(Util::CharFromCode(0x41), L'A');
    EXPECT_EQ(Util::CharFromCode(0x10041), L'A');
    EXPECT_EQ(Util::CharFromCode(-1), static_cast<wchar_t>(0xFFFF));
    EXPECT_EQ(Util::CharFromCode(0x7FFF0030), L'0');
}

TEST(GeneratePassword, EachByteValueMapsToOneAlphabetEntryOrIsDiscarded) {
    // Every byte value leads the stream once; 4 values per character and 8 discarded values
    // show the draw is uniform over the alphabet.
    std::map<wchar_t, int> hits;
    int discarded = 0;
    for (int value = 0; value < 256; ++value) {
        ScriptedSource script;
        script.bytes.push_back(static_cast<std::uint8_t>(value));
        // One leading byte plus 63 valid ones fill exactly the 64-byte first request; even when
        // the leading byte is discarded, 63 valid bytes still cover the 32 characters.
        AppendValid(script.bytes, 63, 0);
        std::wstring password = Util::GeneratePassword(script.Source());
        ASSERT_EQ(password, Expected(script.bytes)) << value;
        if ((value & 63) >= 62) {
            ++discarded;
            // AppendValid with seed 0 starts at value 0, so 'A' moves to the front when the
            // leading byte is dropped.
            ASSERT_EQ(password[0], kAlphabet[0]) << "the byte after a discarded one comes first";
        } else {
            ASSERT_EQ(password[0], kAlphabet[value & 63]) << value;
            ++hits[password[0]];
        }
    }
    // 256 values over 64 masked values is 4 each; the masked values 62 and 63 in each of the 4
    // high-bit groups make 8 discarded.
    EXPECT_EQ(discarded, 8);
    ASSERT_EQ(hits.size(), 62u);
    for (auto [ch, count] : hits) EXPECT_EQ(count, 4) << static_cast<char>(ch);
}

TEST(GeneratePassword, RequestSizesFollowTheMissingCharacters) {
    struct Case {
        const char* name;
        std::size_t discardFirst;          // discarded bytes at the start of the first request
        std::vector<std::size_t> requests; // expected request sizes
    };
    // The first request is always 64 bytes; while fewer than 32 characters are kept, the next
    // request asks for twice the missing count: 33 discarded leaves 31 kept, so 1 is missing and 2
    // bytes are asked; 63 discarded leaves 31 missing and asks for 62.
    const Case cases[] = {
        {"none discarded", 0, {64}},
        {"exactly 32 discarded", 32, {64}},
        {"33 discarded: one missing", 33, {64, 2}},
        {"40 discarded: eight missing", 40, {64, 16}},
        {"63 discarded", 63, {64, 62}},
        {"all 64 discarded", 64, {64, 64}},
    };
    for (const Case& c : cases) {
        ScriptedSource script;
        // Even positions get 0xFF, which masks to 63; odd positions get 0x3E, which is 62.
        for (std::size_t i = 0; i < c.discardFirst; ++i) script.bytes.push_back(i % 2 ? 0x3E : 0xFF);  // 62, 63
        AppendValid(script.bytes, 64 - c.discardFirst, 5);
        AppendValid(script.bytes, 512, 11);  // plenty for later requests
        std::wstring password = Util::GeneratePassword(script.Source());
        EXPECT_EQ(script.requests, c.requests) << c.name;
        std::size_t used = 0;
        for (std::size_t r : script.requests) used += r;
        // Only the bytes actually handed out may have shaped the password, so the expected value
        // is built from that prefix alone.
        std::vector<std::uint8_t> consumed(script.bytes.begin(), script.bytes.begin() + used);
        EXPECT_EQ(password, Expected(consumed)) << c.name;
    }
}

TEST(GeneratePassword, DiscardsWithinALaterRequestAskAgainForTwiceTheMissing) {
    // 40 discarded of 64 -> 8 missing -> 16 bytes, of which 12 are discarded -> 4 missing -> 8.
    ScriptedSource script;
    // 0x7F masks to 63, so all 40 are discarded, leaving 24 valid bytes from the first request.
    Append(script.bytes, 40, 0x7F);
    AppendValid(script.bytes, 24, 1);
    Append(script.bytes, 12, 0xBE);  // 0xBE & 63 = 62
    AppendValid(script.bytes, 4, 2);
    AppendValid(script.bytes, 8, 3);
    std::wstring password = Util::GeneratePassword(script.Source());
    EXPECT_EQ(script.requests, (std::vector<std::size_t>{64, 16, 8}));
    EXPECT_EQ(password, Expected(script.bytes));
    // The cursor at the very end shows no fourth request followed once 32 characters were reached.
    EXPECT_EQ(script.next, script.bytes.size());
}

TEST(GeneratePassword, AFailingSourceFailsTheDraw) {
    // The source's own exception type comes through the draw unchanged.
    Util::RandomSource failing = [](std::uint8_t*, std::size_t) { throw Tarnu::Win32Error(ERROR_INTERNAL_ERROR); };
    EXPECT_THROW((void)Util::GeneratePassword(failing), Tarnu::Win32Error);
}

TEST(GeneratePassword, SystemGeneratorGivesThirtyTwoAlphabetCharactersSpreadEvenly) {
    const int kPasswords = 2000;
    std::map<wchar_t, int> counts;
    std::set<std::wstring> seen;
    for (int i = 0; i < kPasswords; ++i) {
        std::wstring password = Util::GeneratePassword();
        ASSERT_EQ(password.size(), 32u);
        for (wchar_t c : password) {
            ASSERT_NE(kAlphabet.find(c), std::wstring::npos) << static_cast<int>(c);
            ++counts[c];
        }
        seen.insert(password);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPasswords)) << "passwords repeat";
    ASSERT_EQ(counts.size(), 62u);
    // Chi-square over 62 cells (61 degrees of freedom): mean 61, sd 11; 130 is beyond 6 sd.
    double expected = kPasswords * 32.0 / 62.0;
    double chi2 = 0;
    for (auto [ch, count] : counts) chi2 += (count - expected) * (count - expected) / expected;
    EXPECT_LT(chi2, 130.0);
}

TEST(WritePgPassFile, WritesTheLineWithoutBreakReplacingAnOldFile) {
    ScratchDir dir;
    // 32 characters, like a generated password, so with the 32-character prefix the line is
    // exactly 64 bytes.
    const std::wstring password = L"Abcdefghijklmnopqrstuvwxyz012345";
    // A longer old file checks that the write truncates it rather than overwriting its start.
    WriteAll(dir / L"pgpass.conf", std::string(200, 'x'));
    Util::WritePgPassFile(dir.Path(), password);
    std::string content = ReadAll(dir / L"pgpass.conf");
    EXPECT_EQ(content, "127.0.0.1:5432:postgres:tarnudb:Abcdefghijklmnopqrstuvwxyz012345");
    EXPECT_EQ(content.size(), 64u);

    // A directory given with its trailing separator names the same file.
    Util::WritePgPassFile(dir.Path() + L"\\", L"Z");
    EXPECT_EQ(ReadAll(dir / L"pgpass.conf"), "127.0.0.1:5432:postgres:tarnudb:Z");
}

TEST(WritePgPassFile, AMissingDirectoryFails) {
    ScratchDir dir;
    EXPECT_THROW(Util::WritePgPassFile(dir / L"missing", L"x"), Tarnu::Win32Error);
}

TEST(WritePgPassFile, AProtectionThatCannotBeAppliedStillWritesTheFileAndSaysWhy) {
    ScratchDir dir;
    const std::wstring pgpass = dir / L"pgpass.conf";
    std::vector<std::wstring> told;
    Util::UnprotectedHandler unprotected = [&told](const std::wstring& path, std::exception_ptr reason) {
        told.push_back(path + L" | " + Tarnu::DescribeException(reason));
    };
    // An opener that cannot apply the protection; the file is still written by another route, and
    // the handler gets its path and reason.
    Util::ProtectedFileOpener failing = [](const std::wstring&) -> Tarnu::UniqueFile {
        throw Tarnu::Win32Error(ERROR_ACCESS_DENIED);
    };
    WriteAll(pgpass, std::string(100, 'x'));
    Util::WritePgPassFile(dir.Path(), L"Pw", unprotected, failing);
    EXPECT_EQ(ReadAll(pgpass), "127.0.0.1:5432:postgres:tarnudb:Pw");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], pgpass + L" | Win32Error: " + Tarnu::Win32Error::SystemMessage(ERROR_ACCESS_DENIED) + L" (0x00000005)");

    // With the owner-only list applied, nothing is said.
    told.clear();
    Util::WritePgPassFile(dir.Path(), L"Qw", unprotected);
    EXPECT_EQ(ReadAll(pgpass), "127.0.0.1:5432:postgres:tarnudb:Qw");
    EXPECT_TRUE(told.empty());
}

TEST(WritePgPassFile, AFileThatCannotBeWrittenAtAllFailsWithoutCallingItUnprotected) {
    ScratchDir dir;
    int told = 0;
    Util::UnprotectedHandler unprotected = [&told](const std::wstring&, std::exception_ptr) { ++told; };
    // When the directory is missing, the write itself fails, and the handler is not called: it is
    // only for a written file left without its protection.
    EXPECT_THROW(Util::WritePgPassFile(dir / L"missing", L"x", unprotected), Tarnu::Win32Error);
    EXPECT_EQ(told, 0);
}
