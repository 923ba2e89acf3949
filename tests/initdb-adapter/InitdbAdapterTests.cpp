// The adapter as a program, in front of a double of the real initdb: what reaches initdb, what
// comes back from it, and the postgresql.conf it leaves.
#include "async/errors.h"
#include "async/handles.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using namespace Tarnu;
namespace fs = std::filesystem;

namespace {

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
        root_ = fs::path(std::wstring(temp, GetTempPathW(MAX_PATH, temp))) / (L"tarnu initdb adapter " + Utf8ToWide(name));
        std::error_code ec;
        fs::remove_all(root_, ec);
        fs::create_directories(root_ / L"bin");
        ASSERT_TRUE(CopyFileW((SelfDir() + L"initdb_adapter.exe").c_str(), (root_ / L"bin" / L"initdb.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW((SelfDir() + L"initdb_double.exe").c_str(), (root_ / L"bin" / L"initdb15.exe").c_str(), FALSE));
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"TARNU_INITDB_DOUBLE_EXIT", nullptr);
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
    std::string Data() const { return WideToUtf8((root_ / L"data dir").wstring()); }

    fs::path root_;
    int runs_ = 0;
};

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

TEST_F(InitdbAdapter, RelaysAFailingExitCodeAndWritesNothing) {
    SetEnvironmentVariableW(L"TARNU_INITDB_DOUBLE_EXIT", L"3");
    Outcome run = Run(L"-c max_connections=500 -D \"" + Utf8ToWide(Data()) + L"\"");
    EXPECT_EQ(run.exitCode, 3u);
    EXPECT_NE(run.output.find("arg: -D"), std::string::npos) << run.output;
    EXPECT_NE(run.errors.find("initdb15: warning"), std::string::npos) << run.errors;
    EXPECT_FALSE(fs::exists(fs::u8path(Data())));
}

TEST_F(InitdbAdapter, ASettingWithoutValueStopsBeforeInitdb) {
    Outcome run = Run(L"-c max_connections -D \"" + Utf8ToWide(Data()) + L"\"");
    EXPECT_EQ(run.exitCode, 1u);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.errors,
              "initdb: error: -c max_connections requires a value\r\n"
              "initdb: hint: Try \"initdb --help\" for more information.\r\n");
}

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

}  // namespace
