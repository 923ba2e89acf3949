// The engine's service stop and start against a real service VAVOZIRIZO under the service
// manager, played by service_fixture.exe. Each test removes any VAVOZIRIZO before and after.
#include "TarnuDBInstaller/InstallMan.h"
#include "TarnuDBInstaller/ServiceController.h"
#include "common/NamedGate.h"
#include "common/WaitUntil.h"
#include "services/FakeServiceManager.h"

#include "async/cancellation.h"
#include "async/errors.h"
#include "async/handles.h"
#include "async/threadpool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace Tarnu;
using namespace Tarnu::TarnuDB::Installer;

namespace {

const wchar_t kName[] = L"VAVOZIRIZO";

std::wstring FixturePath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L'\\') + 1) + L"service_fixture.exe";
}

UniqueScHandle OpenManager() {
    UniqueScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) ThrowLastError();
    return manager;
}

SERVICE_STATUS_PROCESS QueryStatus(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    ThrowIfFalse(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                                      sizeof status, &needed));
    return status;
}

// Stops (or, failing that, ends the process of) and deletes VAVOZIRIZO; waits until it is gone.
void RemoveService() {
    UniqueScHandle manager = OpenManager();
    {
        UniqueScHandle service(OpenServiceW(manager.get(), kName, SERVICE_ALL_ACCESS));
        if (!service) return;
        auto stopped = [&] { return QueryStatus(service.get()).dwCurrentState == SERVICE_STOPPED; };
        if (!stopped()) {
            SERVICE_STATUS ignored;
            ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);
            if (!WaitUntil(stopped, 10'000)) {
                UniqueHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, QueryStatus(service.get()).dwProcessId));
                if (process) TerminateProcess(process.get(), 1);
                WaitUntil(stopped, 5'000);
            }
        }
        DeleteService(service.get());
    }
    bool gone = WaitUntil(
        [&] {
            UniqueScHandle again(OpenServiceW(manager.get(), kName, SERVICE_QUERY_STATUS));
            return !again && GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
        },
        60'000);
    if (!gone) throw Error(L"VAVOZIRIZO could not be removed");
}

// Creates VAVOZIRIZO (demand start, LocalSystem) for the fixture in the given mode.
void CreateService(const std::wstring& mode) {
    UniqueScHandle manager = OpenManager();
    std::wstring command = L"\"" + FixturePath() + L"\" " + mode;
    UniqueScHandle service(CreateServiceW(manager.get(), kName, L"TarnuDB test service", SERVICE_ALL_ACCESS,
                                          SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                          command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) ThrowLastError();
}

DWORD ServiceState() {
    UniqueScHandle manager = OpenManager();
    UniqueScHandle service(OpenServiceW(manager.get(), kName, SERVICE_QUERY_STATUS));
    if (!service) ThrowLastError();
    return QueryStatus(service.get()).dwCurrentState;
}

void StartAndWaitRunning() {
    UniqueScHandle manager = OpenManager();
    UniqueScHandle service(OpenServiceW(manager.get(), kName, SERVICE_START | SERVICE_QUERY_STATUS));
    if (!service) ThrowLastError();
    ThrowIfFalse(StartServiceW(service.get(), 0, nullptr));
    // A process start under the service manager: the bound is only against a hang.
    if (!WaitUntil([&] { return QueryStatus(service.get()).dwCurrentState == SERVICE_RUNNING; }, 60'000))
        throw Error(L"VAVOZIRIZO did not reach running");
}

DWORD CauseCode(const std::exception& e) {
    try {
        std::rethrow_if_nested(e);
    } catch (const Win32Error& cause) {
        return cause.Code();
    } catch (...) {
    }
    return 0;
}

std::vector<std::wstring> ReadLines(const std::wstring& path) {
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    std::wstring text = Utf8ToWide(bytes.str());
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (size_t end; (end = text.find(L"\r\n", start)) != std::wstring::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "every line ends with CR LF";
    return lines;
}

using Lines = std::vector<std::wstring>;

// The named event that a fixture service in "fail" or "slowstop" mode waits at: its
// start-pending or stop-pending state holds until the test opens the gate, however slow the
// machine.
class Gate : public NamedGate {
public:
    Gate() : NamedGate(L"Global\\tarnu_service_gate") {
        if (!Made()) ThrowLastError();
    }
    // The fixture's mode argument, e.g. "fail <gate>".
    std::wstring Mode(const wchar_t* mode) const { return std::wstring(mode) + L" " + Name(); }
};

// The platform's calls, with the test's hooks: after a successful start, and after each state
// read that follows a successful start or stop control (a read inside the engine's wait).
class HookedPlatform final : public ServiceControlApi {
public:
    SC_HANDLE OpenSCManagerW(const wchar_t* m, const wchar_t* d, DWORD a) override { return real_->OpenSCManagerW(m, d, a); }
    SC_HANDLE OpenServiceW(SC_HANDLE m, const wchar_t* n, DWORD a) override { return real_->OpenServiceW(m, n, a); }
    BOOL CloseServiceHandle(SC_HANDLE h) override { return real_->CloseServiceHandle(h); }
    BOOL GetServiceKeyNameW(SC_HANDLE m, const wchar_t* n, wchar_t* b, DWORD* c) override {
        return real_->GetServiceKeyNameW(m, n, b, c);
    }
    BOOL GetServiceDisplayNameW(SC_HANDLE m, const wchar_t* n, wchar_t* b, DWORD* c) override {
        return real_->GetServiceDisplayNameW(m, n, b, c);
    }
    BOOL QueryServiceStatus(SC_HANDLE s, SERVICE_STATUS* st) override {
        BOOL ok = real_->QueryServiceStatus(s, st);
        DWORD code = GetLastError();
        if (ok && controlled_) {
            ReadsAfterControl++;
            if (AfterReadOnceControlled) AfterReadOnceControlled();
        }
        SetLastError(code);
        return ok;
    }
    BOOL StartServiceW(SC_HANDLE s, DWORD n, const wchar_t** a) override {
        BOOL ok = real_->StartServiceW(s, n, a);
        if (ok) {
            controlled_ = true;
            Starts++;
            if (AfterStart) AfterStart();
            SetLastError(0);
        }
        return ok;
    }
    BOOL ControlService(SC_HANDLE s, DWORD c, SERVICE_STATUS* st) override {
        BOOL ok = real_->ControlService(s, c, st);
        DWORD code = GetLastError();
        if (ok) controlled_ = true;
        SetLastError(code);
        return ok;
    }
    BOOL EnumDependentServicesW(SC_HANDLE s, DWORD st, ENUM_SERVICE_STATUSW* b, DWORD sz, DWORD* n, DWORD* c) override {
        return real_->EnumDependentServicesW(s, st, b, sz, n, c);
    }
    ULONGLONG SystemTimeMs() override { return real_->SystemTimeMs(); }
    void Sleep(DWORD ms) override { real_->Sleep(ms); }

    std::function<void()> AfterStart;
    std::function<void()> AfterReadOnceControlled;
    std::atomic<int> Starts = 0;
    std::atomic<int> ReadsAfterControl = 0;

private:
    std::shared_ptr<ServiceControlApi> real_ = ServiceControlApi::Platform();
    std::atomic<bool> controlled_ = false;
};

// A start that returns only once the gated "fail" service has given up and reports stopped:
// a service that failed at once, read as stopped at the first reading without a race against
// its own failure.
std::shared_ptr<HookedPlatform> StartReturnsWhenStoppedAgain(Gate& gate, bool& stoppedAgain) {
    auto api = std::make_shared<HookedPlatform>();
    api->AfterStart = [&gate, &stoppedAgain] {
        gate.Open();
        stoppedAgain = WaitUntil([] { return ServiceState() == SERVICE_STOPPED; }, 60'000);
    };
    return api;
}

class InstallManServices : public ::testing::Test {
protected:
    void SetUp() override {
        RemoveService();
        wchar_t temp[MAX_PATH + 1];
        GetTempPathW(MAX_PATH + 1, temp);
        man.LogFilePath = std::wstring(temp) + L"TarnuDBServiceTest_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                          std::to_wstring(++logCount) + L".log";
        ASSERT_TRUE(man.OpenLog());
        man.SetStatusMessage.Subscribe([this](InstallMan&, const SetStatusMessageEventArgs& args) {
            std::lock_guard lock(statusLock);
            statuses.push_back(args.Message());
        });
    }
    void TearDown() override {
        man.CloseLog();
        DeleteFileW(man.LogFilePath.c_str());
        RemoveService();
    }

    Lines LogLines() {
        man.CloseLog();
        return ReadLines(man.LogFilePath);
    }
    Lines Statuses() {
        std::lock_guard lock(statusLock);
        return statuses;
    }

    // Runs an operation to its end and gives its failure, if any, for the caller to inspect.
    static std::exception_ptr Run(Async::Task<void> task) {
        try {
            Async::BlockingWait(std::move(task));
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }

    static inline int logCount = 0;
    InstallMan man;
    std::mutex statusLock;
    Lines statuses;
};

}  // namespace

TEST_F(InstallManServices, StopWithoutTheServiceDoesNothing) {
    EXPECT_FALSE(InstallMan::IsServiceInstalled());
    EXPECT_EQ(Run(man.StopServiceAsync({})), nullptr);
    EXPECT_EQ(LogLines(), Lines{});
    EXPECT_EQ(Statuses(), Lines{});
}

TEST_F(InstallManServices, StopOfAStoppedServiceDoesNothing) {
    CreateService(L"run");
    EXPECT_TRUE(InstallMan::IsServiceInstalled());
    EXPECT_EQ(Run(man.StopServiceAsync({})), nullptr);
    EXPECT_EQ(LogLines(), Lines{});
    EXPECT_EQ(Statuses(), Lines{});
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
}

TEST_F(InstallManServices, StopOfARunningServiceLogsAndWaitsUntilStopped) {
    CreateService(L"run");
    StartAndWaitRunning();
    ULONGLONG began = GetTickCount64();
    EXPECT_EQ(Run(man.StopServiceAsync({})), nullptr);
    EXPECT_GE(GetTickCount64() - began, 250u) << "at least one pause before the stopped reading";
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(LogLines(), (Lines{L"Stopping VAVOZIRIZO service...", L"VAVOZIRIZO service stopped."}));
    EXPECT_EQ(Statuses(), Lines{L"Stopping VAVOZIRIZO service..."});
}

TEST_F(InstallManServices, StartLogsAndEndsOnceTheServiceLeftStopped) {
    CreateService(L"run");
    EXPECT_EQ(Run(man.StartServiceAsync({})), nullptr);
    EXPECT_NE(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(LogLines(), (Lines{L"Starting VAVOZIRIZO service...", L"VAVOZIRIZO service started."}));
    EXPECT_EQ(Statuses(), Lines{L"Starting VAVOZIRIZO service..."});
}

TEST_F(InstallManServices, StartPendingCountsAsStartedWithoutAPause) {
    Gate gate;
    CreateService(gate.Mode(L"fail"));  // start-pending until the gate opens
    auto api = std::make_shared<HookedPlatform>();
    man.Seams.ServiceApi = api;
    EXPECT_EQ(Run(man.StartServiceAsync({})), nullptr);
    EXPECT_EQ(api->ReadsAfterControl, 1) << "start-pending at the first reading counts as started";
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_START_PENDING));
    EXPECT_EQ(LogLines(), (Lines{L"Starting VAVOZIRIZO service...", L"VAVOZIRIZO service started."}));
}

// The same over the fake manager, where a pause shows as a second state read after the start
// rather than as time that a loaded machine could blur.
TEST_F(InstallManServices, StartPendingIsReadOnceAfterTheStart) {
    auto fake = std::make_shared<Testing::FakeServiceManager>();
    fake->Add(kName, L"TarnuDB Server", SERVICE_STOPPED);
    man.Seams.ServiceApi = fake;
    EXPECT_EQ(Run(man.StartServiceAsync({})), nullptr);
    const long start = fake->IndexOf(L"Start:" + std::wstring(kName));
    ASSERT_GE(start, 0);
    size_t readsAfterStart = 0;
    for (size_t i = static_cast<size_t>(start) + 1; i < fake->Calls.size(); ++i) {
        readsAfterStart += fake->Calls[i] == L"Query:" + std::wstring(kName) ? 1 : 0;
    }
    EXPECT_EQ(readsAfterStart, 1u) << "start-pending at the first reading counts as started";
    EXPECT_EQ(fake->Services.at(kName).State, static_cast<DWORD>(SERVICE_START_PENDING));
    EXPECT_EQ(LogLines(), (Lines{L"Starting VAVOZIRIZO service...", L"VAVOZIRIZO service started."}));
}

TEST_F(InstallManServices, StartFailuresNameTheServiceAndTheirCause) {
    struct Case {
        const char* name;
        bool create;
        bool running;
        std::wstring message;
        DWORD code;
    } cases[] = {
        {"absent", false, false, L"Service 'VAVOZIRIZO' was not found on computer '.'.", ERROR_SERVICE_DOES_NOT_EXIST},
        {"already running", true, true, L"Cannot start service 'VAVOZIRIZO' on computer '.'.",
         ERROR_SERVICE_ALREADY_RUNNING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveService();
        if (c.create) CreateService(L"run");
        if (c.running) StartAndWaitRunning();
        InstallMan run;
        run.LogFilePath = man.LogFilePath + L"." + Utf8ToWide(c.name);
        ASSERT_TRUE(run.OpenLog());
        std::exception_ptr error = Run(run.StartServiceAsync({}));
        run.CloseLog();
        ASSERT_NE(error, nullptr);
        try {
            std::rethrow_exception(error);
        } catch (const InvalidOperationError& e) {
            EXPECT_EQ(e.Message(), c.message);
            EXPECT_EQ(CauseCode(e), c.code);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected failure " << e.what();
        }
        // The first text stays; the last is not written.
        EXPECT_EQ(ReadLines(run.LogFilePath), Lines{L"Starting VAVOZIRIZO service..."});
        DeleteFileW(run.LogFilePath.c_str());
    }
}

// A service that fails at once is stopped again at its first reading: the start gives up at
// its bound with a time-out naming the service, not a wait for ever.
TEST_F(InstallManServices, StartOfAServiceThatFailsAtOnceEndsAtTheBound) {
    Gate gate;
    CreateService(gate.Mode(L"fail"));
    bool stoppedAgain = false;
    auto api = StartReturnsWhenStoppedAgain(gate, stoppedAgain);
    man.Seams.ServiceApi = api;
    man.Seams.ServiceStartWaitLimitMs = 1500;
    ULONGLONG began = GetTickCount64();
    std::exception_ptr error = Run(man.StartServiceAsync({}));
    ULONGLONG elapsed = GetTickCount64() - began;
    ASSERT_NE(error, nullptr);
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError& e) {
        EXPECT_EQ(e.Message(), L"VAVOZIRIZO service did not start within 1500 milliseconds.");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected failure " << e.what();
    }
    ASSERT_EQ(api->Starts, 1);
    ASSERT_TRUE(stoppedAgain);
    EXPECT_GE(elapsed, 1500u);
    // Against a hang only: the default limit is a minute.
    EXPECT_LT(elapsed, 50'000u) << "the given limit ended the wait";
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(LogLines(), Lines{L"Starting VAVOZIRIZO service..."});
}

TEST_F(InstallManServices, StopOfAServiceThatStaysStopPendingEndsAtTheBound) {
    Gate gate;
    CreateService(gate.Mode(L"slowstop"));  // stop-pending until the gate opens
    StartAndWaitRunning();
    man.Seams.ServiceStopWaitLimitMs = 1000;
    ULONGLONG began = GetTickCount64();
    std::exception_ptr error = Run(man.StopServiceAsync({}));
    ULONGLONG elapsed = GetTickCount64() - began;
    ASSERT_NE(error, nullptr);
    try {
        std::rethrow_exception(error);
    } catch (const TimeoutError& e) {
        EXPECT_EQ(e.Message(), L"VAVOZIRIZO service did not stop within 1 second.");
    } catch (const std::exception& e) {
        ADD_FAILURE() << "unexpected failure " << e.what();
    }
    EXPECT_GE(elapsed, 1000u);
    // Against a hang only: the default limit is two minutes.
    EXPECT_LT(elapsed, 50'000u) << "the given limit ended the wait";
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(LogLines(), Lines{L"Stopping VAVOZIRIZO service..."});
}

// The token is cancelled once the engine has read the state inside its wait, from another
// thread, as a person's Cancel would; the services hold their pending states at their gates,
// so nothing but the token can end either wait before the limits.
TEST_F(InstallManServices, CancellationEndsEitherWait) {
    struct Case {
        const char* name;
        const wchar_t* mode;
        bool stop;
        std::wstring firstText;
    } cases[] = {
        {"stop", L"slowstop", true, L"Stopping VAVOZIRIZO service..."},
        {"start", L"fail", false, L"Starting VAVOZIRIZO service..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveService();
        Gate gate;
        CreateService(gate.Mode(c.mode));
        if (c.stop) StartAndWaitRunning();
        bool stoppedAgain = true;
        auto api = c.stop ? std::make_shared<HookedPlatform>() : StartReturnsWhenStoppedAgain(gate, stoppedAgain);
        UniqueHandle readInWait(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        api->AfterReadOnceControlled = [&readInWait] { SetEvent(readInWait.get()); };
        InstallMan run;
        run.Seams.ServiceApi = api;
        // Far beyond the cancellation: a wait that ignored the token would end here instead.
        run.Seams.ServiceStartWaitLimitMs = 20'000;
        run.Seams.ServiceStopWaitLimitMs = 20'000;
        run.LogFilePath = man.LogFilePath + L"." + Utf8ToWide(c.name);
        ASSERT_TRUE(run.OpenLog());
        Async::CancellationTokenSource source;
        std::thread canceller([&] {
            if (WaitForSingleObject(readInWait.get(), 60'000) == WAIT_OBJECT_0) source.Cancel();
        });
        std::exception_ptr error = c.stop ? Run(run.StopServiceAsync(source.Token()))
                                          : Run(run.StartServiceAsync(source.Token()));
        SetEvent(readInWait.get());  // a run that never waited lets the canceller go
        canceller.join();
        run.CloseLog();
        EXPECT_TRUE(stoppedAgain);
        ASSERT_NE(error, nullptr);
        try {
            std::rethrow_exception(error);
        } catch (const OperationCanceledError&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << "unexpected failure " << e.what();
        }
        EXPECT_EQ(ReadLines(run.LogFilePath), Lines{c.firstText});
        DeleteFileW(run.LogFilePath.c_str());
    }
}
