// Util::ParseCommandLine follows CommandLineToArgvW's splitting rules.
#include "support/Util.h"

#include <windows.h>

#include <gtest/gtest.h>

using Tarnu::TarnuDB::Util;

namespace {

struct SplitCase {
    const wchar_t* commandLine;
    std::vector<std::wstring> words;
};

}  // namespace

TEST(ParseCommandLine, SplitsLikeTheSystem) {
    const SplitCase cases[] = {
        {L"\"C:\\Program Files\\TarnuDB\\postgres\\bin\\pg_ctl.exe\" -D \"D:\\my db\\Data\"",
         {L"C:\\Program Files\\TarnuDB\\postgres\\bin\\pg_ctl.exe", L"-D", L"D:\\my db\\Data"}},
        {L"C:\\T\\pg_ctl.exe runservice -N VAVOZIRIZO -w",
         {L"C:\\T\\pg_ctl.exe", L"runservice", L"-N", L"VAVOZIRIZO", L"-w"}},
        // Blanks between words collapse; quotes in the middle of a word join its parts.
        {L"a.exe   x   y\"z w\"", {L"a.exe", L"x", L"yz w"}},
        // The program path keeps backslashes before a quote; later words halve them.
        {L"\"C:\\dir\\\\\" \"a\\\\\\\"b\"", {L"C:\\dir\\\\", L"a\\\"b"}},
        {L"prog \"\"", {L"prog", L""}},
    };
    for (const auto& c : cases) EXPECT_EQ(Util::ParseCommandLine(c.commandLine), c.words) << c.commandLine;
}

TEST(ParseCommandLine, EmptyTextGivesTheRunningProgramAsTheOnlyWord) {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    auto words = Util::ParseCommandLine(L"");
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0], std::wstring(self, n));
}
