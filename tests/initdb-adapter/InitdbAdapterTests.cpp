// The adapter as a program, in front of a double of the real initdb: what reaches initdb, what
// comes back from it, and the postgresql.conf it leaves.
#include "async/errors.h"
#include "async/handles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Tarnu;
namespace fs = std::filesystem;

namespace {

const char kDoublesConf[] =
    "#listen_addresses = 'localhost'\t\t# what IP address(es) to listen on;\r\n"
    "max_connections = 100\t\t\t# (change requires restart)\r\n";
const char kDoublesWarning[] = "initdb15: warning: enabling \"trust\" authentication for local connections";

std::wstring SelfDir() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\') + 1);
}

std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

struct Outcome {
    DWORD exitCode = 0xFFFFFFFF;
    std::string output;
    std::string errors;
};

// A bin folder with the adapter as initdb.exe and the double as the real initdb beside it.
class InitdbAdapter : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        // A folder per test: a file that a program has just let go of may still be busy under Wine.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', ' ');
        root_ = fs::path(std::wstring(temp, GetTempPathW(MAX_PATH, temp))) / (L"tarnu initdb adapter " + Utf8ToWide(name));
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::create_directories(root_ / L"bin");
        for (const wchar_t* name : kSwitches) SetEnvironmentVariableW(name, nullptr);
        ASSERT_TRUE(CopyFileW((SelfDir() + L"initdb_adapter.exe").c_str(), (root_ / L"bin" / L"initdb.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW((SelfDir() + L"initdb_double.exe").c_str(), (root_ / L"bin" / L"initdb15.exe").c_str(), FALSE));
    }
    void TearDown() override {
        for (const wchar_t* name : kSwitches) SetEnvironmentVariableW(name, nullptr);
        if (release_) SetEvent(release_.get());
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    Outcome Run(const std::wstring& arguments) {
        ++runs_;
        fs::path outPath = root_ / (L"out" + std::to_wstring(runs_) + L".txt");
        fs::path errPath = root_ / (L"err" + std::to_wstring(runs_) + L".txt");
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        Outcome outcome;
        {
            UniqueFile out(CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
            UniqueFile err(CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr));
            if (!out || !err) {
                ADD_FAILURE() << "cannot create the output files: " << GetLastError();
                return outcome;
            }
            STARTUPINFOW si{};
            si.cb = sizeof si;
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdOutput = out.get();
            si.hStdError = err.get();
            std::wstring exe = (root_ / L"bin" / L"initdb.exe").wstring();
            std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
            PROCESS_INFORMATION pi{};
            if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                nullptr, &si, &pi)) {
                ADD_FAILURE() << "cannot start the adapter: " << GetLastError();
                return outcome;
            }
            UniqueHandle process(pi.hProcess), thread(pi.hThread);
            EXPECT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
            GetExitCodeProcess(process.get(), &outcome.exitCode);
        }
        outcome.output = ReadBytes(outPath);
        outcome.errors = ReadBytes(errPath);
        return outcome;
    }
    std::string Data() const { return WideToUtf8(DataPath().wstring()); }
    fs::path DataPath() const { return root_ / L"data dir"; }
    std::wstring DataOption() const { return L"-D \"" + DataPath().wstring() + L"\""; }

    // The double leaves postgresql.conf held open by a process of its own until the test ends
    // (or for TARNU_INITDB_DOUBLE_HOLD_MS).
    void HoldTheConf() {
        std::wstring name = L"tarnu initdb double release " + std::to_wstring(GetCurrentProcessId());
        release_.reset(CreateEventW(nullptr, TRUE, FALSE, name.c_str()));
        ASSERT_TRUE(release_);
        SetEnvironmentVariableW(L"TARNU_INITDB_DOUBLE_HOLD", name.c_str());
    }
    // A cluster that stands in the data directory before the run.
    void MakeCluster() {
        fs::create_directories(DataPath());
        std::ofstream(DataPath() / L"PG_VERSION", std::ios::binary) << "15\n";
        std::ofstream(DataPath() / L"postgresql.conf", std::ios::binary) << kDoublesConf;
    }
    std::vector<std::wstring> DataEntries() const {
        std::vector<std::wstring> names;
        for (const fs::directory_entry& entry : fs::directory_iterator(DataPath())) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    static constexpr const wchar_t* kSwitches[] = {L"TARNU_INITDB_DOUBLE_EXIT", L"TARNU_INITDB_DOUBLE_LEAVE",
                                                   L"TARNU_INITDB_DOUBLE_CONF", L"TARNU_INITDB_DOUBLE_HOLD",
                                                   L"TARNU_INITDB_DOUBLE_HOLD_MS", L"PGDATA"};
    fs::path root_;
    int runs_ = 0;
    UniqueHandle release_;
};

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line.ends_with('\r') ? line.substr(0, line.size() - 1) : line);
    return lines;
}

// Expected lines with "{data}" for the data directory; a line that ends in ": " stands for that
// line up to the system's reason.
void ExpectLines(const std::string& text, std::vector<std::string> expected, const std::string& data) {
    std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), expected.size()) << text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string want = expected[i];
        for (std::size_t at; (at = want.find("{data}")) != std::string::npos;) want.replace(at, 6, data);
        if (want.ends_with(": ")) EXPECT_EQ(lines[i].substr(0, want.size()), want) << text;
        else EXPECT_EQ(lines[i], want) << text;
    }
}

TEST_F(InitdbAdapter, PassesTheOtherArgumentsAndWritesTheSettingsAfterSuccess) {
    Outcome run = Run(L"--encoding=UTF8 -c max_connections=500 -c listen_addresses=* -D \"" + Utf8ToWide(Data()) +
                      L"\" -U tarnudb \"--pwfile=C:\\a b\\pw.tmp\"");
    EXPECT_EQ(run.exitCode, 0u) << run.errors;
    // The real initdb runs under its own name, with every argument but the settings, as words.
    EXPECT_EQ(run.output, "program: initdb15.exe\r\narg: --encoding=UTF8\r\narg: -D\r\narg: " + Data() +
                              "\r\narg: -U\r\narg: tarnudb\r\narg: --pwfile=C:\\a b\\pw.tmp\r\n");
    EXPECT_EQ(run.errors, "initdb15: warning: enabling \"trust\" authentication for local connections\r\n");
    EXPECT_EQ(ReadBytes(fs::u8path(Data()) / "postgresql.conf"),
              "listen_addresses = '*'\t\t\t# what IP address(es) to listen on;\r\n"
              "max_connections = 500\t\t\t# (change requires restart)\r\n");
}

// The double leaves its cluster behind, as initdb does when told -n: a failed initdb's cluster
// gets no settings, and what initdb chose to leave stays.
TEST_F(InitdbAdapter, RelaysAFailingExitCodeAndWritesNothing) {
    SetEnvironmentVariableW(L"TARNU_INITDB_DOUBLE_EXIT", L"3");
    SetEnvironmentVariableW(L"TARNU_INITDB_DOUBLE_LEAVE", L"1");
    Outcome run = Run(L"-c max_connections=500 " + DataOption());
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_NE(run.output.find("arg: -D"), std::string::npos) << run.output;
    EXPECT_EQ(run.errors, std::string(kDoublesWarning) + "\r\n");
    EXPECT_EQ(ReadBytes(DataPath() / L"postgresql.conf"), kDoublesConf);
    EXPECT_EQ(DataEntries(), (std::vector<std::wstring>{L"PG_VERSION", L"postgresql.conf"}));
}

// Refused before the real initdb runs: nothing reaches it and nothing is made.
struct RefusedCase {
    const char* name;
    std::wstring setting;
    std::string message;
};

class RefusedSetting : public InitdbAdapter, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSetting, StopsBeforeInitdb) {
    Outcome run = Run(L"-c \"" + GetParam().setting + L"\" " + DataOption());
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors, "initdb: error: " + GetParam().message + "\r\n" +
                              "initdb: hint: Try \"initdb --help\" for more information.\r\n");
    EXPECT_FALSE(fs::exists(DataPath()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSetting,
    testing::Values(RefusedCase{"WithoutValue", L"max_connections", "-c max_connections requires a value"},
                    RefusedCase{"LineFeedInTheValue", L"listen_addresses=*\nport=1",
                                "-c listen_addresses: the value holds a control character"},
                    RefusedCase{"ControlCharacterInTheName", L"max\x01" L"connections=5",
                                "-c: a setting's name holds a control character"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; });

TEST_F(InitdbAdapter, NoSettingsLeavesTheFileAsInitdbWroteIt) {
    Outcome run = Run(L"-D \"" + Utf8ToWide(Data()) + L"\"");
    EXPECT_EQ(run.exitCode, 0u) << run.errors;
    EXPECT_EQ(ReadBytes(fs::u8path(Data()) / "postgresql.conf"),
              "#listen_addresses = 'localhost'\t\t# what IP address(es) to listen on;\r\n"
              "max_connections = 100\t\t\t# (change requires restart)\r\n");
}

TEST_F(InitdbAdapter, AMissingRealInitdbIsAnError) {
    ASSERT_TRUE(DeleteFileW((root_ / L"bin" / L"initdb15.exe").c_str()));
    Outcome run = Run(L"-D x");
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_NE(run.errors.find("initdb: error: could not start \""), std::string::npos) << run.errors;
    EXPECT_NE(run.errors.find("initdb15.exe\""), std::string::npos) << run.errors;
}


// The settings cannot be written into the cluster that the real initdb has just made: what the
// run made goes, as 16's initdb removes it after any failure, unless told -n; the run fails and
// says why, and what the removal could not do.
struct FailedWriteCase {
    const char* name;
    bool existsBefore;  // the data directory stands there, empty, before the run
    std::wstring options;
    bool held;  // postgresql.conf is held open by another program; else it is a folder
    std::vector<std::string> errors;  // after the double's warning
    std::optional<std::vector<std::wstring>> left;  // the data directory's entries; none: it is gone
};

class FailedWrite : public InitdbAdapter, public testing::WithParamInterface<FailedWriteCase> {};

TEST_P(FailedWrite, RemovesWhatTheRunMade) {
    const FailedWriteCase& c = GetParam();
    if (c.existsBefore) fs::create_directories(DataPath());
    if (c.held) HoldTheConf();
    else SetEnvironmentVariableW(L"TARNU_INITDB_DOUBLE_CONF", L"folder");
    Outcome run = Run(L"-c max_connections=500 " + c.options + L" " + DataOption());
    EXPECT_EQ(run.exitCode, 1u);
    std::vector<std::string> errors{kDoublesWarning};
    errors.insert(errors.end(), c.errors.begin(), c.errors.end());
    ExpectLines(run.errors, errors, Data());
    if (c.left) EXPECT_EQ(DataEntries(), *c.left);
    else EXPECT_FALSE(fs::exists(DataPath()));
}

const char kCannotRead[] = "initdb: error: could not open file \"{data}\\postgresql.conf\" for reading: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, FailedWrite,
    testing::Values(
        FailedWriteCase{"AFolderTheRunMadeIsRemoved", false, L"", false,
                        {kCannotRead, "initdb: removing data directory \"{data}\""}, std::nullopt},
        FailedWriteCase{"AnEmptyFolderIsEmptied", true, L"", false,
                        {kCannotRead, "initdb: removing contents of data directory \"{data}\""},
                        std::vector<std::wstring>{}},
        FailedWriteCase{"NoCleanKeepsTheCluster", false, L"-n", false,
                        {kCannotRead, "initdb: data directory \"{data}\" not removed at user's request"},
                        std::vector<std::wstring>{L"PG_VERSION", L"postgresql.conf"}},
        FailedWriteCase{"LongNoCleanKeepsTheCluster", true, L"--no-clean", false,
                        {kCannotRead, "initdb: data directory \"{data}\" not removed at user's request"},
                        std::vector<std::wstring>{L"PG_VERSION", L"postgresql.conf"}},
        FailedWriteCase{"ARemovalThatFailsIsReported", false, L"", true,
                        {"initdb: error: could not rename file \"{data}\\postgresql.conf.new\" to "
                         "\"{data}\\postgresql.conf\": ",
                         "initdb: removing data directory \"{data}\"",
                         "initdb: error: failed to remove data directory: could not remove file "
                         "\"{data}\\postgresql.conf\": "},
                        std::vector<std::wstring>{L"postgresql.conf"}}),
    [](const testing::TestParamInfo<FailedWriteCase>& info) { return info.param.name; });

// A scanner that opens the new postgresql.conf for a moment, without delete sharing, as initdb
// ends: the replacement waits until it lets go, and the cluster gets its settings.
TEST_F(InitdbAdapter, AShortHoldOnTheFileIsWaitedOut) {
    HoldTheConf();
    SetEnvironmentVariableW(L"TARNU_INITDB_DOUBLE_HOLD_MS", L"1500");
    Outcome run = Run(L"-c max_connections=500 " + DataOption());
    EXPECT_EQ(run.exitCode, 0u) << run.errors;
    EXPECT_EQ(run.errors, std::string(kDoublesWarning) + "\r\n");
    EXPECT_EQ(ReadBytes(DataPath() / L"postgresql.conf"),
              "#listen_addresses = 'localhost'\t\t# what IP address(es) to listen on;\r\n"
              "max_connections = 500\t\t\t# (change requires restart)\r\n");
    EXPECT_EQ(DataEntries(), (std::vector<std::wstring>{L"PG_VERSION", L"postgresql.conf"}));
}

// A cluster that stood in the data directory before the run is never edited, also when the real
// initdb succeeds over it (-S syncs an existing cluster), named by -D or by PGDATA.
struct ExistingCase {
    const char* name;
    std::wstring arguments;
    bool throughPgdata;
};

class ExistingCluster : public InitdbAdapter, public testing::WithParamInterface<ExistingCase> {};

TEST_P(ExistingCluster, IsNeverEdited) {
    MakeCluster();
    if (GetParam().throughPgdata) SetEnvironmentVariableW(L"PGDATA", DataPath().c_str());
    Outcome run = Run(GetParam().arguments + (GetParam().throughPgdata ? L"" : L" " + DataOption()));
    EXPECT_EQ(run.exitCode, 0u) << run.errors;
    EXPECT_EQ(run.errors, std::string(kDoublesWarning) + "\r\n");
    EXPECT_EQ(ReadBytes(DataPath() / L"postgresql.conf"), kDoublesConf);
    EXPECT_EQ(DataEntries(), (std::vector<std::wstring>{L"PG_VERSION", L"postgresql.conf"}));
}

INSTANTIATE_TEST_SUITE_P(Cases, ExistingCluster,
                         testing::Values(ExistingCase{"SyncOnlyWithD", L"-S -c max_connections=500", false},
                                         ExistingCase{"SyncOnlyThroughPgdata", L"--sync-only -c max_connections=500", true}),
                         [](const testing::TestParamInfo<ExistingCase>& info) { return info.param.name; });

// A run that makes no cluster (--help names no data directory, -S over an absent one makes
// nothing) edits nothing: its exit code is the answer.
struct NoClusterCase {
    const char* name;
    std::wstring arguments;
    bool namesTheDataDirectory;
};

class NoClusterMade : public InitdbAdapter, public testing::WithParamInterface<NoClusterCase> {};

TEST_P(NoClusterMade, RelaysTheExitCode) {
    Outcome run = Run(GetParam().arguments + (GetParam().namesTheDataDirectory ? L" " + DataOption() : L""));
    EXPECT_EQ(run.exitCode, 0u) << run.errors;
    EXPECT_EQ(run.errors, std::string(kDoublesWarning) + "\r\n");
    EXPECT_FALSE(fs::exists(DataPath()));
}

INSTANTIATE_TEST_SUITE_P(Cases, NoClusterMade,
                         testing::Values(NoClusterCase{"Help", L"--help -c max_connections=500", false},
                                         NoClusterCase{"SyncOnlyOverAnAbsentFolder", L"-S -c max_connections=500", true}),
                         [](const testing::TestParamInfo<NoClusterCase>& info) { return info.param.name; });

}  // namespace
