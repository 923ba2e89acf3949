// The service controller over a fake service manager: names, remembered state and dependents,
// the stop with dependents and its per-dependent limit, and the errors of each call.
#include "services/FakeServiceManager.h"

#include "async/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

using namespace Tarnu;
using namespace Tarnu::TarnuDB::Installer;
using Tarnu::TarnuDB::Installer::Testing::FakeServiceManager;

namespace {

// The access right that Stop opens the service itself with; a check below requires this open to
// come before any listing of dependents.
constexpr DWORD kStopRight = SERVICE_STOP;
const std::wstring kKey = L"VAVOZIRIZO";

// Builds the fake's journal entry for opening a service, with the right written in decimal:
// SERVICE_STOP, 0x20, gives "Open:VAVOZIRIZO:32". The failure keys below use the same form.
std::wstring OpenCall(const std::wstring& key, DWORD access) { return L"Open:" + key + L":" + std::to_wstring(access); }

// The Win32 code of the failure that caused this one, or 0 when none.
DWORD CauseCode(const std::exception& e) {
    try {
        // rethrow_if_nested throws the wrapped exception only when e carries one; otherwise it
        // returns, and the result is 0.
        std::rethrow_if_nested(e);
    } catch (const Win32Error& cause) {
        return cause.Code();
    } catch (...) {
    }
    return 0;
}

// VAVOZIRIZO <- DepA <- DepA1, and VAVOZIRIZO <- DepB (stopped).
std::shared_ptr<FakeServiceManager> ServiceWithDependents() {
    auto fake = std::make_shared<FakeServiceManager>();
    // Each Add gives the key, the display name, the state and the services that depend on it. The
    // trailing number on DepA and DepA1 is how many stop-pending readings each gives before it
    // reports stopped, which makes the five pauses counted in the first test.
    fake->Add(kKey, L"TarnuDB Server", SERVICE_RUNNING, {L"DepA", L"DepB"});
    fake->Add(L"DepA", L"Dependent A", SERVICE_RUNNING, {L"DepA1"}, 2);
    fake->Add(L"DepA1", L"Dependent A1", SERVICE_RUNNING, {}, 3);
    // DepB is stopped from the start, so a stop has to pass it by.
    fake->Add(L"DepB", L"Dependent B", SERVICE_STOPPED);
    return fake;
}

}  // namespace

TEST(ServiceController, StopStopsRunningDependentsFirstAndWaitsForEach) {
    auto fake = ServiceWithDependents();
    {
        ServiceController controller(fake, kKey);
        controller.Stop();
        // Every service handle of a request is closed when the request ends.
        EXPECT_EQ(fake->OpenHandles, 3) << "only the three manager connections stay open";
    }
    // Once the controller is destroyed, no handle of any kind is left.
    EXPECT_EQ(fake->OpenHandles, 0);
    // A null machine name means the local computer, the '.' that appears in the error texts.
    EXPECT_TRUE(fake->ManagerMachineWasNull);

    // Deepest first: DepA1, then DepA, then the service itself.
    long a1 = fake->IndexOf(L"Stop:DepA1");
    long a = fake->IndexOf(L"Stop:DepA");
    long own = fake->IndexOf(L"Stop:" + kKey);
    ASSERT_GE(a1, 0);
    EXPECT_LT(a1, a);
    EXPECT_LT(a, own);
    EXPECT_EQ(fake->Services[L"DepA1"].State, static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(fake->Services[L"DepA"].State, static_cast<DWORD>(SERVICE_STOPPED));
    // The controller sends the stop control; waiting for the service itself is its caller's.
    EXPECT_EQ(fake->Services[kKey].State, static_cast<DWORD>(SERVICE_STOP_PENDING));

    // The stopped dependent is read but neither listed, stopped nor waited for.
    EXPECT_EQ(fake->Count(L"Query:DepB"), 1u);
    // Enum1 is the first of the two calls that list a service's dependents; a stopped dependent is
    // never asked for its own.
    EXPECT_EQ(fake->Count(L"Enum1:DepB"), 0u);
    EXPECT_EQ(fake->Count(L"Stop:DepB"), 0u);
    // DepA1 reported stop-pending three times, DepA twice: five pauses of 250 ms in all.
    EXPECT_EQ(fake->Sleeps, std::vector<DWORD>(5, 250));
    // The service's own stop handle is opened before any dependent is touched.
    EXPECT_LT(fake->IndexOf(OpenCall(kKey, kStopRight)), fake->IndexOf(L"Enum1:" + kKey));
}

TEST(ServiceController, DependentThatDoesNotStopWithin30SecondsEndsTheStop) {
    auto fake = ServiceWithDependents();
    // With DepA1 gone, DepA is the only running dependent, so all the fake time that passes is
    // DepA's own wait.
    fake->Services[L"DepA"].Dependents.clear();
    // -1 makes DepA report stop-pending at every reading.
    fake->Services[L"DepA"].PollsToStop = -1;
    const ULONGLONG began = fake->Now;
    {
        ServiceController controller(fake, kKey);
        try {
            controller.Stop();
            FAIL() << "no time-out";
        } catch (const TimeoutError& e) {
            EXPECT_EQ(e.Message(),
                      L"The operation requested for service 'DepA' has not been completed within the specified time "
                      L"interval.");
        }
    }
    // The handles are closed even though Stop ended in an exception.
    EXPECT_EQ(fake->OpenHandles, 0);
    EXPECT_EQ(fake->Count(L"Stop:" + kKey), 0u) << "the service itself gets no stop control";
    EXPECT_EQ(fake->Services[kKey].State, static_cast<DWORD>(SERVICE_RUNNING));
    // Gave up at the first reading after 30 s had passed, not before and not much later.
    ASSERT_FALSE(fake->QueryTimes.empty());
    // The readings at 0, 250, and so on up to 30,000 ms are all pending. The one at 30,000 still
    // earns a pause, and the reading at 30,250 is the first past the limit, so it ends the wait.
    EXPECT_EQ(fake->QueryTimes.back() - began, 30'250u);
}

TEST(ServiceController, DependentLimitBoundary) {
    // Readings come every 250 ms from the wait's start; a reading at exactly 30 s that is not
    // stopped still gets one more pause, the one after that fails.
    struct Case {
        int pendingReads;
        bool stops;
    } cases[] = {{0, true}, {120, true}, {121, true}, {122, false}};
    for (const auto& c : cases) {
        // Each case gets a fresh fake, because a stop changes the services' states.
        auto fake = ServiceWithDependents();
        fake->Services[L"DepA"].Dependents.clear();
        fake->Services[L"DepA"].PollsToStop = c.pendingReads;
        ServiceController controller(fake, kKey);
        bool stopped = true;
        try {
            controller.Stop();
        } catch (const TimeoutError&) {
            stopped = false;
        }
        EXPECT_EQ(stopped, c.stops) << c.pendingReads << " stop-pending readings";
        // The service itself gets its stop control only when its dependent stopped in time.
        EXPECT_EQ(fake->Count(L"Stop:" + kKey), c.stops ? 1u : 0u);
    }
}

TEST(ServiceController, StateAndDependentsAreRememberedUntilRefresh) {
    auto fake = ServiceWithDependents();
    ServiceController controller(fake, kKey);
    EXPECT_EQ(controller.Status(), static_cast<DWORD>(SERVICE_RUNNING));
    // The state is changed behind the controller, as the system might change it; the controller
    // sees the change only after Refresh.
    fake->Services[kKey].State = SERVICE_PAUSED;
    EXPECT_EQ(controller.Status(), static_cast<DWORD>(SERVICE_RUNNING)) << "remembered";
    EXPECT_EQ(fake->Count(L"Query:" + kKey), 1u);

    // The dependents come back in the order they were added, with both names taken from the
    // listing.
    const auto& deps = controller.DependentServices();
    ASSERT_EQ(deps.size(), 2u);
    EXPECT_EQ(deps[0]->ServiceName(), L"DepA");
    EXPECT_EQ(deps[0]->DisplayName(), L"Dependent A");
    EXPECT_EQ(deps[1]->ServiceName(), L"DepB");
    // The second call answers from memory, so each of the two listing calls still counts once.
    controller.DependentServices();
    EXPECT_EQ(fake->Count(L"Enum1:" + kKey), 1u);
    EXPECT_EQ(fake->Count(L"Enum2:" + kKey), 1u);
    // A listed dependent's names are known: no lookups for it.
    EXPECT_EQ(fake->Count(L"KeyName:DepA"), 0u);

    // Refresh drops the remembered state and dependents but keeps the resolved name and the
    // manager connection.
    controller.Refresh();
    EXPECT_EQ(controller.Status(), static_cast<DWORD>(SERVICE_PAUSED));
    controller.DependentServices();
    EXPECT_EQ(fake->Count(L"Query:" + kKey), 2u);
    EXPECT_EQ(fake->Count(L"Enum1:" + kKey), 2u);
    // One manager connection and one name resolution for the controller's whole life.
    EXPECT_EQ(fake->Count(L"KeyName:" + kKey), 1u);
}

TEST(ServiceController, EachRequestOpensItsOwnHandleWithItsRight) {
    auto fake = ServiceWithDependents();
    fake->Services[kKey].Dependents.clear();
    // With no dependents and a stopped service, Start succeeds and Stop has nothing to list.
    fake->Services[kKey].State = SERVICE_STOPPED;
    ServiceController controller(fake, kKey);
    controller.Status();
    controller.Start();
    controller.Refresh();
    controller.Status();
    controller.Stop();
    // There are two status opens, one for each Status call, because Refresh sits between them.
    EXPECT_EQ(fake->Count(OpenCall(kKey, SERVICE_QUERY_STATUS)), 2u);
    EXPECT_EQ(fake->Count(OpenCall(kKey, SERVICE_START)), 1u);
    EXPECT_EQ(fake->Count(OpenCall(kKey, SERVICE_STOP)), 1u);
    // Stop lists dependents through a handle of its own even when there are none.
    EXPECT_EQ(fake->Count(OpenCall(kKey, SERVICE_ENUMERATE_DEPENDENTS)), 1u);
    EXPECT_EQ(fake->Count(L"OpenSCManager"), 1u);
    EXPECT_EQ(fake->OpenHandles, 1) << "only the manager connection";
    EXPECT_EQ(fake->MaxOpenHandles, 3) << "stop holds its own handle while it lists the dependents";
}

TEST(ServiceController, NamesResolveFromDisplayOrKeyName) {
    auto fake = std::make_shared<FakeServiceManager>();
    std::wstring longDisplay(400, L'D');
    fake->Add(kKey, L"TarnuDB Server", SERVICE_STOPPED);
    fake->Add(L"Other", longDisplay, SERVICE_STOPPED);

    // A display name given in place of a key is turned into the key.
    ServiceController byDisplay(fake, L"TarnuDB Server");
    EXPECT_EQ(byDisplay.ServiceName(), kKey);
    EXPECT_EQ(byDisplay.DisplayName(), L"TarnuDB Server");

    ServiceController byKey(fake, L"Other");
    EXPECT_EQ(byKey.DisplayName(), longDisplay) << "the name buffer grows";
    EXPECT_EQ(byKey.ServiceName(), L"Other");

    // The 400-character name also resolves from display name to key.
    ServiceController byLongDisplay(fake, longDisplay);
    EXPECT_EQ(byLongDisplay.ServiceName(), L"Other");
}

TEST(ServiceController, FailuresCarryTheirTextAndCause) {
    const std::wstring notFound = L"Service 'VAVOZIRIZO' was not found on computer '.'.";
    const std::wstring cannotOpen = L"Cannot open 'VAVOZIRIZO' service on computer '.'.";
    struct Case {
        const char* name;
        std::function<void(FakeServiceManager&)> arrange;
        std::function<void(ServiceController&)> act;
        std::wstring message;  // empty: a plain Win32 error
        DWORD code;
    };
    auto status = [](ServiceController& c) { c.Status(); };
    auto start = [](ServiceController& c) { c.Start(); };
    auto stop = [](ServiceController& c) { c.Stop(); };
    // The numbers in the Open keys are the access rights in decimal: 4 is SERVICE_QUERY_STATUS, 16
    // is SERVICE_START and 32 is SERVICE_STOP. A case with a text expects an InvalidOperationError
    // whose nested cause holds the code.
    const Case cases[] = {
        {"manager", [](FakeServiceManager& f) { f.Failures[L"OpenSCManager"] = ERROR_ACCESS_DENIED; }, status,
         L"Cannot open Service Control Manager on computer '.'. This operation might require other privileges.",
         ERROR_ACCESS_DENIED},
        {"absent", [](FakeServiceManager& f) { f.Services.erase(L"VAVOZIRIZO"); }, start, notFound,
         ERROR_SERVICE_DOES_NOT_EXIST},
        {"key lookup fails otherwise",
         [](FakeServiceManager& f) { f.Failures[L"KeyName"] = ERROR_INVALID_NAME; }, status, notFound,
         ERROR_INVALID_NAME},
        {"display lookup fails otherwise",
         [](FakeServiceManager& f) { f.Failures[L"DisplayName"] = ERROR_ACCESS_DENIED; }, status, notFound,
         ERROR_ACCESS_DENIED},
        {"open for query",
         [](FakeServiceManager& f) { f.Failures[L"Open:VAVOZIRIZO:4"] = ERROR_ACCESS_DENIED; }, status, cannotOpen,
         ERROR_ACCESS_DENIED},
        {"query", [](FakeServiceManager& f) { f.Failures[L"Query:VAVOZIRIZO"] = ERROR_INVALID_HANDLE; }, status, L"",
         ERROR_INVALID_HANDLE},
        {"start while running", [](FakeServiceManager&) {}, start,
         L"Cannot start service 'VAVOZIRIZO' on computer '.'.", ERROR_SERVICE_ALREADY_RUNNING},
        {"open for start",
         [](FakeServiceManager& f) { f.Failures[L"Open:VAVOZIRIZO:16"] = ERROR_ACCESS_DENIED; }, start, cannotOpen,
         ERROR_ACCESS_DENIED},
        {"stop refused",
         [](FakeServiceManager& f) { f.Failures[L"Stop:VAVOZIRIZO"] = ERROR_SERVICE_CANNOT_ACCEPT_CTRL; }, stop,
         L"Cannot stop 'VAVOZIRIZO' service on computer '.'.", ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
        {"open for stop",
         [](FakeServiceManager& f) { f.Failures[L"Open:VAVOZIRIZO:32"] = ERROR_ACCESS_DENIED; }, stop, cannotOpen,
         ERROR_ACCESS_DENIED},
        {"listing", [](FakeServiceManager& f) { f.Failures[L"Enum1:VAVOZIRIZO"] = ERROR_ACCESS_DENIED; }, stop, L"",
         ERROR_ACCESS_DENIED},
        {"listing second call",
         [](FakeServiceManager& f) { f.Failures[L"Enum2:VAVOZIRIZO"] = ERROR_NOT_ENOUGH_MEMORY; }, stop, L"",
         ERROR_NOT_ENOUGH_MEMORY},
        {"dependent stop refused",
         [](FakeServiceManager& f) { f.Failures[L"Stop:DepA1"] = ERROR_SERVICE_CANNOT_ACCEPT_CTRL; }, stop,
         L"Cannot stop 'DepA1' service on computer '.'.", ERROR_SERVICE_CANNOT_ACCEPT_CTRL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = ServiceWithDependents();
        // The failure is arranged before the controller exists, so it also hits the name
        // resolution and the manager connection made when the controller is built.
        c.arrange(*fake);
        {
            // The inner block ends the controller before the handle count is checked.
            ServiceController controller(fake, kKey);
            try {
                c.act(controller);
                ADD_FAILURE() << "no failure";
            } catch (const Win32Error& e) {
                // Reaching this handler while a text is expected means the error came out without
                // being wrapped.
                EXPECT_TRUE(c.message.empty()) << "expected: " << WideToUtf8(c.message);
                EXPECT_EQ(e.Code(), c.code);
            } catch (const InvalidOperationError& e) {
                EXPECT_EQ(e.Message(), c.message);
                EXPECT_EQ(CauseCode(e), c.code);
            }
        }
        EXPECT_EQ(fake->OpenHandles, 0) << "every handle is closed on the failure path";
        if (std::string(c.name) == "open for stop") {
            EXPECT_EQ(fake->Count(L"Enum1:" + kKey), 0u) << "no dependent touched";
        }
        if (std::string(c.name) == "key lookup fails otherwise") {
            EXPECT_EQ(fake->Count(L"DisplayName:" + kKey), 0u) << "only 1060 tries the other lookup";
        }
        // The absent case erased the service, and operator[] would put it back, hence the count
        // guard. For every other case, no failure leaves the service partway through a stop.
        if (fake->Services.count(kKey) != 0) {
            EXPECT_NE(fake->Services[kKey].State, static_cast<DWORD>(SERVICE_STOP_PENDING));
        }
    }
}
