// The child-process runner: command-line quoting, the log lines of a run, exit codes, start
// failures, cancellation.
#include "TestSupport.h"

#include "TarnuDBInstaller/InstallMan.h"
#include "async/cancellation.h"
#include "support/ProcessExtensions.h"

#include <shellapi.h>

#include <algorithm>

using namespace Tarnu;
using namespace Tarnu::Async;
using namespace Tarnu::TarnuDB;
using namespace Tarnu::TarnuDB::Installer;
using namespace ProcessTest;

namespace {

using Args = std::vector<InstallMan::ArgInfo>;

// Splits with CommandLineToArgvW; word 0 is the program path. If the call fails, no words are
// returned, and the callers' size checks report that.
std::vector<std::wstring> SplitWithShell(const std::wstring& commandLine) {
    int count = 0;
    UniqueLocalMemory<wchar_t**> argv(CommandLineToArgvW(commandLine.c_str(), &count));
    std::vector<std::wstring> words;
    if (!argv) return words;
    for (int i = 0; i < count; ++i) words.emplace_back(argv.get()[i]);
    return words;
}

// The hard cases of quoting: every one must come back exactly.
const std::vector<std::wstring>& HardArguments() {
    // A function-local static, so every test and every size count below uses the same list in the
    // same order.
    static const std::vector<std::wstring> args = {
        L"register",
        L"D:\\Data\\",
        L"D:\\My Data\\Data",
        L"D:\\My Data\\",
        L"",
        L"a\"b",
        L"\"",
        L"\"\"",
        L"\\",
        L"\\\"",
        L"a\\\\\"b",
        L"trailing\\\\",
        L"inner\\\\back\\slashes",
        L"with\ttab",
        L"two  blanks",
        L" lead",
        L"trail ",
        L"\"quoted with blank\"",
        L"mix \\\\\"x\\ y\"\\",
        L"\\\\server\\share\\",
        L"\u00FCn\u00EF c\u00F6de",
        L"\u65E5\u672C\u8A9E",
        L"emoji \U0001F600",
        L"nbsp\u00A0x",
        L"em\u2003space",
        L"line\nfeed",
        L"-D",
        L"NT AUTHORITY\\Network Service",
    };
    return args;
}

// One install run's log in a file of its own.
class LoggedRun {
public:
    // Each run logs to a fresh path, so tests never read each other's lines. A failed OpenLog is
    // recorded, but construction goes on.
    LoggedRun() {
        man.LogFilePath = UniquePath(L"runner") + L".log";
        EXPECT_TRUE(man.OpenLog());
    }
    // Closes the log before reading it. Call it once, after the run, since the log stays closed
    // afterwards.
    std::vector<std::wstring> Lines() {
        man.CloseLog();
        return ReadLogLines(man.LogFilePath);
    }
    bool Run(const std::wstring& program, const Args& args, CancellationToken token = {}) {
        return WaitBounded(man.RunProcessAsync(program, args, token));
    }
    InstallMan man;
};

// Marks every value as not sensitive (false), so the log shows it as given.
Args Plain(const std::vector<std::wstring>& values) {
    Args args;
    for (const auto& v : values) args.push_back({v, false});
    return args;
}

// Joins the arguments with single blanks, in the form the "Executing process:" line shows after
// the program path.
std::wstring Joined(const Args& args) {
    std::wstring text;
    for (size_t i = 0; i < args.size(); ++i) text += (i ? L" " : L"") + args[i].ToString();
    return text;
}

// The child's file name without its folder. The runner puts it before each output line and in the
// exit line.
const std::wstring kChildName = L"child_fixture.exe";

}  // namespace

TEST(CommandLine, QuotingForms) {
    struct Case {
        std::wstring argument;
        std::wstring form;
    };
    std::vector<Case> cases = {
        {L"register", L"register"},
        {L"D:\\Data\\", L"D:\\Data\\"},
        {L"D:\\My Data\\Data", L"\"D:\\My Data\\Data\""},
        {L"D:\\My Data\\", L"\"D:\\My Data\\\\\""},
        {L"", L"\"\""},
        {L"a\"b", L"\"a\\\"b\""},
        {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
        {L"in\\ner x", L"\"in\\ner x\""},
        {L"tab\tx", L"\"tab\tx\""},
        {L"nbsp\u00A0x", L"\"nbsp\u00A0x\""},
        {L"\u00FCn\u00EF", L"\u00FCn\u00EF"},
    };
    for (const Case& c : cases) {
        std::wstring line;
        ChildProcess::AppendArgument(line, c.argument);
        EXPECT_EQ(line, c.form) << WideToUtf8(c.argument);
    }
    // Blanks and tabs around the program path are trimmed before quoting. A path that already has
    // quotes keeps its single pair.
    EXPECT_EQ(ChildProcess::BuildCommandLine(L"  C:\\x y\\p.exe\t", {}), L"\"C:\\x y\\p.exe\"");
    EXPECT_EQ(ChildProcess::BuildCommandLine(L"\"C:\\x y\\p.exe\"", {L"a"}), L"\"C:\\x y\\p.exe\" a");
    // The service registration with a data directory under a folder with a blank.
    EXPECT_EQ(ChildProcess::BuildCommandLine(L"C:\\Program Files\\TarnuDB\\postgres\\bin\\pg_ctl.exe",
                                             {L"register", L"-D", L"C:\\My Data\\Data", L"-N", L"VAVOZIRIZO", L"-U",
                                              L"NT AUTHORITY\\Network Service"}),
              L"\"C:\\Program Files\\TarnuDB\\postgres\\bin\\pg_ctl.exe\" register -D \"C:\\My Data\\Data\" -N "
              L"VAVOZIRIZO -U \"NT AUTHORITY\\Network Service\"");
}

TEST(CommandLine, CommandLineToArgvWGivesBackEveryArgument) {
    const auto& args = HardArguments();
    std::wstring line = ChildProcess::BuildCommandLine(L"C:\\Some Folder\\prog.exe", args);
    std::vector<std::wstring> words = SplitWithShell(line);
    // One word more than the arguments: the program path comes first.
    ASSERT_EQ(words.size(), args.size() + 1) << WideToUtf8(line);
    EXPECT_EQ(words[0], L"C:\\Some Folder\\prog.exe");
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(words[i + 1], args[i]) << i;
}

TEST(RunProcessAsync, TheChildReceivesExactlyTheArgumentValues) {
    LoggedRun run;
    Args args{{L"echo", false}};
    for (const auto& a : HardArguments()) args.push_back({a, false});
    EXPECT_TRUE(run.Run(ChildPath(), args));
    auto lines = run.Lines();
    // Executing line, argc, one line per argument, cmdline, exit line.
    ASSERT_EQ(lines.size(), HardArguments().size() + 4);
    EXPECT_EQ(lines[0], L"Executing process: " + ChildPath() + L" " + Joined(args));
    const std::wstring prefix = kChildName + L": ";
    EXPECT_EQ(lines[1], prefix + L"argc=" + std::to_wstring(HardArguments().size()));
    for (size_t i = 0; i < HardArguments().size(); ++i) {
        ASSERT_EQ(lines[2 + i].substr(0, prefix.size()), prefix);
        // Each argument line carries hex, so blanks, quotes, newlines and non-ASCII survive both
        // the child's output and the log; FromHex restores the value.
        EXPECT_EQ(FromHex(lines[2 + i].substr(prefix.size())), HardArguments()[i]) << i;
    }
    // The command line the child saw, split by the shell, gives the same values.
    std::wstring cmdPrefix = prefix + L"cmdline=";
    // The cmdline line is second to last, just before the exit line.
    const std::wstring& cmdLine = lines[lines.size() - 2];
    ASSERT_EQ(cmdLine.substr(0, cmdPrefix.size()), cmdPrefix);
    auto words = SplitWithShell(FromHex(cmdLine.substr(cmdPrefix.size())));
    ASSERT_EQ(words.size(), args.size() + 1);
    for (size_t i = 0; i < args.size(); ++i) EXPECT_EQ(words[i + 1], args[i].Value) << i;
    EXPECT_EQ(lines.back(), kChildName + L" succeeded with exit code 0.");
}

// stderr lines carry the ERROR: prefix, and the two streams are read separately, so only the order
// within each stream is checked. Each of worse and three lacks a final break, yet each still
// becomes a line. Seven lines: Executing, five output lines, exit.
TEST(RunProcessAsync, LogsEveryOutputLineAndTheExitLineLast) {
    LoggedRun run;
    std::wstring cp = ConsoleEncoding();
    Args args = Plain({L"run", L"out", cp, Hex(L"one\r\ntwo\r\n"), L"err", cp, Hex(L"bad\r\nworse"), L"out", cp,
                       Hex(L"three"), L"exit", L"0"});
    EXPECT_TRUE(run.Run(ChildPath(), args));
    auto lines = run.Lines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], L"Executing process: " + ChildPath() + L" " + Joined(args));
    std::vector<std::wstring> output, error;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        if (lines[i].rfind(L"ERROR: ", 0) == 0) {
            error.push_back(lines[i]);
        } else {
            output.push_back(lines[i]);
        }
    }
    EXPECT_EQ(output, (std::vector<std::wstring>{kChildName + L": one", kChildName + L": two", kChildName + L": three"}));
    EXPECT_EQ(error, (std::vector<std::wstring>{L"ERROR: " + kChildName + L": bad", L"ERROR: " + kChildName + L": worse"}));
    EXPECT_EQ(lines.back(), kChildName + L" succeeded with exit code 0.");
}

// Only exit code 0 makes Run return true. Codes are logged as signed 32-bit values, so 0xFFFFFFFF
// appears as -1 and 0xC0000135 as 3221225781 − 4294967296 = -1073741515.
TEST(RunProcessAsync, ExitCodes) {
    struct Case {
        std::wstring code;
        bool result;
        std::wstring lastLine;
    };
    std::vector<Case> cases = {
        {L"0", true, kChildName + L" succeeded with exit code 0."},
        {L"1", false, L"ERROR: " + kChildName + L" failed with exit code 1."},
        {L"42", false, L"ERROR: " + kChildName + L" failed with exit code 42."},
        {L"0xFFFFFFFF", false, L"ERROR: " + kChildName + L" failed with exit code -1."},
        {L"0xC0000135", false, L"ERROR: " + kChildName + L" failed with exit code -1073741515."},
    };
    for (const Case& c : cases) {
        LoggedRun run;
        EXPECT_EQ(run.Run(ChildPath(), Plain({L"run", L"err", L"utf8", Hex(L"only on stderr"), L"exit", c.code})), c.result)
            << WideToUtf8(c.code);
        auto lines = run.Lines();
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1], L"ERROR: " + kChildName + L": only on stderr");
        EXPECT_EQ(lines[2], c.lastLine);
    }
}

// With no arguments, the expected Executing line still keeps the blank after the path.
TEST(RunProcessAsync, NoArgumentsLogLineEndsInABlank) {
    LoggedRun run;
    EXPECT_TRUE(run.Run(ChildPath(), {}));
    auto lines = run.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], L"Executing process: " + ChildPath() + L" ");
    EXPECT_EQ(lines[1], kChildName + L" succeeded with exit code 0.");
}

// lines[1] is argc, [2] is -P and [3] is the secret as the child received it, so the child gets
// the real value while the Executing line shows XXXXX. The blank and quote in the secret exercise
// quoting as well.
TEST(RunProcessAsync, SensitiveArgumentsAreMaskedInTheLogOnly) {
    LoggedRun run;
    const std::wstring secret = L"s3cr3t pass\"word";
    Args args{{L"echo", false}, {L"-P", false}, {secret, true}};
    EXPECT_TRUE(run.Run(ChildPath(), args));
    auto lines = run.Lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], L"Executing process: " + ChildPath() + L" echo -P XXXXX");
    // Skips the child's name plus ": " to reach the hex.
    EXPECT_EQ(FromHex(lines[3].substr(kChildName.size() + 2)), secret);
    for (const auto& line : lines) EXPECT_EQ(line.find(L"s3cr3t"), std::wstring::npos) << WideToUtf8(line);
}

TEST(RunProcessAsync, AQuotedProgramPathIsNotQuotedAgain) {
    LoggedRun run;
    std::wstring quoted = L"\"" + ChildPath() + L"\"";
    EXPECT_TRUE(run.Run(quoted, Plain({L"run", L"exit", L"0"})));
    auto lines = run.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], L"Executing process: " + quoted + L" run exit 0");
}

// A start failure raises Win32Error. Its message names the program and the working directory,
// followed by the system's text for the code. The log holds only the Executing line.
TEST(RunProcessAsync, AProgramThatCannotBeStarted) {
    std::wstring folder = TestFolder();
    std::wstring notAnExe = folder + L"not-a-program.exe";
    {
        UniqueFile file(CreateFileW(notAnExe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(static_cast<bool>(file));
        DWORD written = 0;
        WriteFile(file.get(), "just text\r\n", 11, &written, nullptr);
    }
    wchar_t cwd[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, cwd);
    struct Case {
        std::wstring program;
        std::vector<DWORD> codes;
        std::wstring text;  // empty: the system's own text for the code
    };
    std::vector<Case> cases = {
        {folder + L"missing.exe", {ERROR_FILE_NOT_FOUND}, L""},
        // Windows says the path is missing; Wine reports the file.
        {folder + L"no such folder\\missing.exe", {ERROR_PATH_NOT_FOUND, ERROR_FILE_NOT_FOUND}, L""},
        {notAnExe, {ERROR_BAD_EXE_FORMAT}, L"The specified executable is not a valid application for this OS platform."},
    };
    for (const Case& c : cases) {
        LoggedRun run;
        Task<bool> task;
        // Building the task must not throw; the start failure has to come out of awaiting it.
        ASSERT_NO_THROW(task = run.man.RunProcessAsync(c.program, Plain({L"a b"}), {}));
        try {
            WaitBounded(std::move(task));
            ADD_FAILURE() << "started: " << WideToUtf8(c.program);
        } catch (const Win32Error& e) {
            EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), e.Code()), c.codes.end()) << WideToUtf8(e.Message());
            std::wstring prefix = L"An error occurred trying to start process '" + c.program + L"' with working directory '" +
                                  cwd + L"'. ";
            ASSERT_EQ(e.Message().substr(0, prefix.size()), prefix);
            std::wstring text = e.Message().substr(prefix.size());
            if (!c.text.empty()) {
                EXPECT_EQ(text, c.text);
            } else {
                EXPECT_EQ(text, Win32Error::SystemMessage(e.Code()));
            }
            ASSERT_FALSE(text.empty());
            // The message must end in a visible character, so no trailing newline or blank from
            // the system text is left.
            EXPECT_GT(text.back(), L' ');
        }
        auto lines = run.Lines();
        EXPECT_EQ(lines, std::vector<std::wstring>{L"Executing process: " + c.program + L" a b"});
    }
}

TEST(RunProcessAsync, AFailedStartLeavesNoHandleOpen) {
    // Handle slots are reused once freed: the highest value among a batch of new handles only
    // climbs when handles stay open in between.
    auto highestNewHandle = [] {
        std::vector<UniqueHandle> batch;
        uintptr_t highest = 0;
        for (int i = 0; i < 64; ++i) {
            batch.emplace_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
            highest = std::max(highest, reinterpret_cast<uintptr_t>(batch.back().get()));
        }
        return highest;
    };
    std::wstring missing = TestFolder() + L"missing.exe";
    InstallMan man;  // no log
    // One failed start happens before the measurement, so handles made once per InstallMan or per
    // process are already counted in before.
    EXPECT_THROW(WaitBounded(man.RunProcessAsync(missing, {}, {})), Win32Error);
    uintptr_t before = highestNewHandle();
    for (int i = 0; i < 20; ++i) EXPECT_THROW(WaitBounded(man.RunProcessAsync(missing, {}, {})), Win32Error);
    uintptr_t after = highestNewHandle();
    // Four pipe handles left per start would push the batch 80 slots higher.
    EXPECT_LE(after, before + 8 * sizeof(HANDLE));
}

// An empty path is still logged first, with two blanks between the colon and x. Only then does it
// fail, with InvalidOperationError instead of a Win32 start error.
TEST(RunProcessAsync, AnEmptyProgramPathFailsAfterTheLogLine) {
    LoggedRun run;
    EXPECT_THROW(run.Run(L"", Plain({L"x"})), InvalidOperationError);
    EXPECT_EQ(run.Lines(), std::vector<std::wstring>{L"Executing process:  x"});
}

// The child prints waiting, then waits up to 60 s on release. CancelAfter(500) must end the run
// with OperationCanceledError and no exit line. waiting may or may not be logged before the
// cancel, so later lines are only checked to be that one.
TEST(RunProcessAsync, CancellationFailsTheRunWithoutAnExitLine) {
    ReleaseEvent release;
    LoggedRun run;
    CancellationTokenSource source;
    source.CancelAfter(500);
    Args args = Plain({L"run", L"out", L"utf8", Hex(L"waiting\r\n"), L"wait", release.Name(), L"60000", L"exit", L"0"});
    EXPECT_THROW(run.Run(ChildPath(), args, source.Token()), OperationCanceledError);
    auto lines = run.Lines();
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0], L"Executing process: " + ChildPath() + L" " + Joined(args));
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], kChildName + L": waiting");
}

// The hook sees every line before it is logged. Throwing on the exit line fails the run with that
// Win32Error whatever the exit code, and the log then holds only the Executing line.
TEST(RunProcessAsync, AnExitLineThatCannotBeLoggedFailsTheRun) {
    struct Case {
        std::wstring code;
        std::wstring exitLine;
    };
    for (const Case& c : {Case{L"0", kChildName + L" succeeded with exit code 0."},
                          Case{L"1", L"ERROR: " + kChildName + L" failed with exit code 1."}}) {
        LoggedRun run;
        std::vector<std::wstring> offered;
        run.man.Seams.BeforeLogLine = [&offered, &c](const std::wstring& line) {
            offered.push_back(line);
            if (line == c.exitLine) throw Win32Error(ERROR_DISK_FULL);
        };
        Args args = Plain({L"run", L"exit", c.code});
        try {
            run.Run(ChildPath(), args);
            ADD_FAILURE() << "the run did not fail, exit code " << WideToUtf8(c.code);
        } catch (const Win32Error& e) {
            EXPECT_EQ(e.Code(), static_cast<DWORD>(ERROR_DISK_FULL));
        }
        EXPECT_EQ(offered, (std::vector<std::wstring>{L"Executing process: " + ChildPath() + L" " + Joined(args),
                                                      c.exitLine}));
        EXPECT_EQ(run.Lines(), std::vector<std::wstring>{offered.front()});
    }
}

// The holder arguments leave a process that keeps the pipe open for up to 60 s and writes late
// afterwards. The run must still finish once the child exits with 1, and late must never reach the
// log.
TEST(RunProcessAsync, AGrandchildHoldingThePipeDoesNotHangTheRun) {
    ReleaseEvent release;
    LoggedRun run;
    Args args = Plain({L"run", L"holder", release.Name(), L"60000", Hex(L"late\r\n"), L"out", L"utf8",
                       Hex(L"early\r\n"), L"exit", L"1"});
    EXPECT_FALSE(run.Run(ChildPath(), args));
    auto lines = run.Lines();
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"Executing process: " + ChildPath() + L" " + Joined(args),
                                                kChildName + L": early",
                                                L"ERROR: " + kChildName + L" failed with exit code 1."}));
}

// Both streams write 4000 lines of 98 x each at the same time; 8002 = 8000 + the Executing line +
// the exit line. A line cut short or mixed with the other stream matches neither form and is
// reported as damaged.
TEST(RunProcessAsync, TheLogLinesOfBothStreamsStayWhole) {
    LoggedRun run;
    Args args = Plain({L"run", L"flood", L"out", L"4000", L"flood", L"err", L"4000", L"exit", L"0"});
    EXPECT_TRUE(run.Run(ChildPath(), args));
    auto lines = run.Lines();
    ASSERT_EQ(lines.size(), 8002u);
    const std::wstring out = kChildName + L": " + std::wstring(98, L'x');
    const std::wstring err = L"ERROR: " + out;
    size_t outs = 0, errs = 0;
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        if (lines[i] == out) {
            ++outs;
        } else if (lines[i] == err) {
            ++errs;
        } else {
            ADD_FAILURE() << "damaged line " << i;
            break;
        }
    }
    EXPECT_EQ(outs, 4000u);
    EXPECT_EQ(errs, 4000u);
}
