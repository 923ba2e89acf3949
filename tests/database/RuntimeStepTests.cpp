// The MSVC runtime step against the stand-in vc_redist.x64.exe.
#include "TestFiles.h"

#include "TarnuDBInstaller/InstallMan.h"
#include "async/errors.h"
#include "async/threadpool.h"

#include <gtest/gtest.h>

using Tarnu::TarnuDB::Installer::InstallMan;
using namespace Tarnu::Async;
using namespace DatabaseTests;

namespace {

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
    PlaceRuntimeInstaller();
    CancellationTokenSource source;
    source.Cancel();
    EXPECT_THROW(Run(source.Token()), Tarnu::OperationCanceledError);
    EXPECT_TRUE(Exists(Runtime()));
    // The started process is not stopped: let it finish before the directory goes.
    for (int i = 0; i < 100 && !Exists(record_); ++i) Sleep(50);
    EXPECT_TRUE(Exists(record_));
    Sleep(200);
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
