// The MSVC runtime step against the stand-in vc_redist.x64.exe.
#include "TestFiles.h"

#include "TarnuDBInstaller/InstallMan.h"
#include "async/errors.h"
#include "async/threadpool.h"
#include "common/NamedGate.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

using Tarnu::TarnuDB::Installer::InstallMan;
using namespace Tarnu::Async;
using namespace DatabaseTests;

namespace {

// A running program that this process started, found by its file name; none when there is none.
Tarnu::UniqueHandle RunningChild(const wchar_t* exeName) {
    // Fails with INVALID_HANDLE_VALUE, as CreateFileW does.
    Tarnu::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return {};
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(entry.szExeFile, exeName) == 0)
            return Tarnu::UniqueHandle(OpenProcess(SYNCHRONIZE, FALSE, entry.th32ProcessID));
    }
    return {};
}

class RuntimeStep : public testing::Test {
protected:
    void SetUp() override {
        install_ = dir_ / L"install";
        ASSERT_TRUE(CreateDirectoryW(install_.c_str(), nullptr));
        record_ = dir_ / L"record.txt";
        man_.InstallPath = install_;
        man_.LogFilePath = dir_ / L"install.log";
        ASSERT_TRUE(man_.OpenLog());
    }

    void PlaceRuntimeInstaller() {
        ASSERT_TRUE(CopyFileW((ProgramFolder() + L"\\standin_vc_redist.exe").c_str(), Runtime().c_str(), FALSE));
    }
    std::wstring Runtime() const { return install_ + L"\\vc_redist.x64.exe"; }

    void Run(CancellationToken token = {}) { BlockingWait(man_.InstallVcRedistAsync(token)); }

    // Runs the step and reports a failure with its description.
    bool RunWithoutFailure() {
        try {
            Run();
            return true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << Tarnu::WideToUtf8(Tarnu::DescribeException(e));
            return false;
        }
    }

    std::string Log() {
        man_.CloseLog();
        return ReadAll(man_.LogFilePath);
    }

    ScratchDir dir_;
    std::wstring install_;
    std::wstring record_;
    ScopedEnv recordEnv_{L"TARNU_STANDIN_VCREDIST_RECORD", dir_ / L"record.txt"};
    InstallMan man_;
};

}  // namespace

TEST_F(RuntimeStep, RunsTheInstallerSilentlyAndDeletesIt) {
    PlaceRuntimeInstaller();
    Run();
    EXPECT_EQ(Log(), "Installing MSVC runtime...\r\n");
    std::string expected = "\"" + Tarnu::WideToUtf8(Runtime()) + "\" /install /quiet /norestart\n/install\n/quiet\n/norestart\n";
    EXPECT_EQ(ReadAll(record_), expected);
    EXPECT_FALSE(Exists(Runtime()));
}

TEST_F(RuntimeStep, WaitsForTheInstallerToEndBeforeDeleting) {
    ScopedEnv delay(L"TARNU_STANDIN_VCREDIST_DELAY_MS", L"800");
    PlaceRuntimeInstaller();
    ULONGLONG start = GetTickCount64();
    Run();
    EXPECT_GE(GetTickCount64() - start, 750u);
    EXPECT_TRUE(Exists(record_));
    EXPECT_FALSE(Exists(Runtime()));
}

TEST_F(RuntimeStep, AFailingRuntimeInstallationGoesOn) {
    ScopedEnv exitCode(L"TARNU_STANDIN_VCREDIST_EXIT", L"3010");
    PlaceRuntimeInstaller();
    EXPECT_TRUE(RunWithoutFailure());
    EXPECT_TRUE(Exists(record_));
    EXPECT_FALSE(Exists(Runtime()));
}

TEST_F(RuntimeStep, NoInstallerMeansNoLineAndNoProcess) {
    // Absent, and a directory of that name, both count as no file.
    Run();
    ASSERT_TRUE(CreateDirectoryW(Runtime().c_str(), nullptr));
    Run();
    EXPECT_EQ(Log(), "");
    EXPECT_FALSE(Exists(record_));
    EXPECT_TRUE(Exists(Runtime()));
}

TEST_F(RuntimeStep, AFileThatStaysLockedIsLeftAfterFiveTries) {
    PlaceRuntimeInstaller();
    // Open without delete sharing: every deletion try fails, the program can still start.
    Tarnu::UniqueFile lock(CreateFileW(Runtime().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(static_cast<bool>(lock)) << GetLastError();
    ULONGLONG start = GetTickCount64();
    EXPECT_TRUE(RunWithoutFailure());
    ULONGLONG elapsed = GetTickCount64() - start;
    lock.reset();
    EXPECT_TRUE(Exists(record_));
    EXPECT_TRUE(Exists(Runtime()));
    // Five pauses of 250 ms follow the five failed tries.
    EXPECT_GE(elapsed, 1200u);
    EXPECT_EQ(Log(), "Installing MSVC runtime...\r\n");
}

TEST_F(RuntimeStep, ACancelledTokenEndsTheWaitWithoutDeleting) {
    // The runtime installer waits at the gate before it exits, so it provably outlives the step.
    NamedGate gate(L"tarnu_runtime_step_gate");
    ASSERT_TRUE(gate.Made());
    ScopedEnv gateEnv(L"TARNU_STANDIN_VCREDIST_GATE", gate.Name());
    PlaceRuntimeInstaller();
    CancellationTokenSource source;
    source.Cancel();
    EXPECT_THROW(Run(source.Token()), Tarnu::OperationCanceledError);
    EXPECT_TRUE(Exists(Runtime()));
    // The started process is not stopped: it still runs. Let it finish before the directory goes.
    Tarnu::UniqueHandle child = RunningChild(L"vc_redist.x64.exe");
    ASSERT_TRUE(child) << "the runtime installer does not run after the cancelled step";
    gate.Open();
    ASSERT_EQ(WaitForSingleObject(child.get(), 60'000), WAIT_OBJECT_0) << "the runtime installer did not exit";
    EXPECT_TRUE(Exists(record_));
}

TEST_F(RuntimeStep, AnInstallerThatIsNotAProgramFailsTheStepAndIsLeftInPlace) {
    WriteAll(Runtime(), "this is not a program\r\n");
    DWORD code = 0;
    try {
        Run();
        ADD_FAILURE() << "the start did not fail";
    } catch (const Tarnu::Win32Error& e) {
        code = e.Code();
    }
    EXPECT_EQ(code, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    EXPECT_EQ(ReadAll(Runtime()), "this is not a program\r\n");
    EXPECT_FALSE(Exists(record_));
    EXPECT_EQ(Log(), "Installing MSVC runtime...\r\n");
}
