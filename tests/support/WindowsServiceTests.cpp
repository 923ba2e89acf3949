// WindowsService and NativeApi against real services of the Wine service manager.
#include "SupportTestHelpers.h"
#include "support/NativeApi.h"
#include "support/WindowsService.h"

#include <gtest/gtest.h>

#include <thread>

using namespace Tarnu;
using namespace Tarnu::TarnuDB;
using namespace SupportTest;

namespace {

// Probe service name used by every test here; each test creates and removes it.
constexpr const wchar_t* kProbe = L"TarnuSupportProbe";

// SetUp stops the test when a probe from an earlier run is still registered, since creating it
// again would fail; TearDown checks that the scoped helpers removed the probe.
class WindowsServiceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(ServiceExists(kProbe)) << "a service of an earlier run was left behind"; }
    void TearDown() override { EXPECT_FALSE(ServiceExists(kProbe)) << "the test left its service behind"; }
};

}  // namespace

TEST_F(WindowsServiceTest, OpeningAMissingServiceGivesNone) {
    EXPECT_EQ(WindowsService::Open(kProbe), nullptr);
    // A name containing a backslash is not a valid service name and still gives none rather than
    // an error.
    EXPECT_EQ(WindowsService::Open(std::wstring(L"no such\\service")), nullptr);
}

// LastPlatformError is kept per thread: a new thread that made no call reads 0, and every call
// overwrites the stored code, success included.
TEST(NativeApi, StoresTheCodeOfTheCallForTheCallingThreadOnly) {
    SC_HANDLE manager = NativeApi::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(NativeApi::OpenServiceW(manager, kProbe, SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(NativeApi::LastPlatformError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    // Starts non-zero so that reading 0 proves the other thread wrote it.
    DWORD other = 12345;
    std::thread([&] { other = NativeApi::LastPlatformError(); }).join();
    EXPECT_EQ(other, 0u);
    // A successful call stores what it left, not the code of the call before.
    EXPECT_TRUE(NativeApi::CloseServiceHandle(manager));
    EXPECT_EQ(NativeApi::LastPlatformError(), 0u);
    // A null service handle makes the query fail, which must store a non-zero code.
    std::uint32_t bytesNeeded = 77;
    EXPECT_FALSE(NativeApi::QueryServiceConfigW(nullptr, nullptr, 0, &bytesNeeded));
    EXPECT_NE(NativeApi::LastPlatformError(), 0u);
}

// A null name and an empty name fail differently: null throws ArgumentNullError, empty throws
// ArgumentError with the given message, and both name the parameter serviceName.
TEST_F(WindowsServiceTest, NullOrEmptyNameIsAnArgumentErrorNamingServiceName) {
    try {
        (void)WindowsService::Open(static_cast<const wchar_t*>(nullptr));
        FAIL() << "no error";
    } catch (const ArgumentNullError& e) {
        EXPECT_EQ(e.ParamName(), L"serviceName");
    }
    try {
        (void)WindowsService::Open(L"");
        FAIL() << "no error";
    } catch (const ArgumentNullError&) {
        FAIL() << "an empty name is not a missing one";
    } catch (const ArgumentError& e) {
        EXPECT_EQ(e.ParamName(), L"serviceName");
        EXPECT_NE(e.Message().find(L"The value cannot be an empty string."), std::wstring::npos);
    }
}

// The command line, with its quotes and arguments, must come back verbatim, and two reads of
// BinaryPath must agree.
TEST_F(WindowsServiceTest, ReadsCommandLineAndAccountAgainOnEveryRead) {
    const std::wstring commandLine = L"\"C:\\Program Files\\TarnuDB\\postgres\\bin\\pg_ctl.exe\" runservice -N \"X\"";
    ScopedService service(kProbe, commandLine, L"NT AUTHORITY\\Network Service");
    ASSERT_TRUE(service.Created()) << service.Error();
    auto opened = WindowsService::Open(kProbe);
    ASSERT_NE(opened, nullptr);
    auto first = opened->BinaryPath();
    auto second = opened->BinaryPath();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, commandLine);
    EXPECT_EQ(first, second);
    EXPECT_EQ(opened->ServiceAccount(), std::optional<std::wstring>(L"NT AUTHORITY\\Network Service"));
    opened->Dispose();
}

// In each block opened is destroyed before service, so its handle is closed by the time the
// ScopedService destructor deletes the probe and the next block can create it again.
TEST_F(WindowsServiceTest, AccountEmptyStaysEmptyAndDefaultIsTheSystemsOwn) {
    {
        ScopedService service(kProbe, L"C:\\x.exe", L"");
        ASSERT_TRUE(service.Created()) << service.Error();
        auto opened = WindowsService::Open(kProbe);
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(opened->ServiceAccount(), std::optional<std::wstring>(L""));
    }
    {
        // No account given: the service manager records LocalSystem itself.
        ScopedService service(kProbe, L"C:\\x.exe", nullptr);
        ASSERT_TRUE(service.Created()) << service.Error();
        auto opened = WindowsService::Open(kProbe);
        ASSERT_NE(opened, nullptr);
        EXPECT_EQ(opened->ServiceAccount(), std::optional<std::wstring>(L"LocalSystem"));
    }
}

// A command line of more than 5000 characters makes the configuration larger than the buffer
// WindowsService reads into, so both values come back as none and the last stored code is
// ERROR_INSUFFICIENT_BUFFER.
TEST_F(WindowsServiceTest, ConfigurationLargerThanTheBufferIsUnreadable) {
    std::wstring longPath = L"C:\\" + std::wstring(5000, L'a') + L".exe";
    ScopedService service(kProbe, longPath, L"acct");
    ASSERT_TRUE(service.Created()) << service.Error();
    auto opened = WindowsService::Open(kProbe);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->BinaryPath(), std::nullopt);
    EXPECT_EQ(opened->ServiceAccount(), std::nullopt);
    EXPECT_EQ(NativeApi::LastPlatformError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

// Dispose may be called twice; after it, both reads throw ObjectDisposedError.
TEST_F(WindowsServiceTest, DisposeClosesTheHandlesOnceAndLaterReadsFail) {
    ScopedService service(kProbe, L"C:\\x.exe", nullptr);
    ASSERT_TRUE(service.Created()) << service.Error();
    auto opened = WindowsService::Open(kProbe);
    ASSERT_NE(opened, nullptr);
    // A deleted service lives on while a handle to it is open.
    ASSERT_TRUE(DeleteServiceByName(kProbe));
    EXPECT_TRUE(ServiceExists(kProbe));
    opened->Dispose();
    // The service disappearing proves the handle held by opened was the last one open.
    EXPECT_FALSE(ServiceExists(kProbe)) << "Dispose left the service handle open";
    opened->Dispose();
    EXPECT_THROW((void)opened->BinaryPath(), ObjectDisposedError);
    EXPECT_THROW((void)opened->ServiceAccount(), ObjectDisposedError);
    opened.reset();  // the destructor finds nothing left to close
}

// As above, but the handle goes away when the object is destroyed without Dispose.
TEST_F(WindowsServiceTest, DestructorReleasesAServiceThatWasNotDisposed) {
    ScopedService service(kProbe, L"C:\\x.exe", nullptr);
    ASSERT_TRUE(service.Created()) << service.Error();
    auto opened = WindowsService::Open(kProbe);
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(DeleteServiceByName(kProbe));
    EXPECT_TRUE(ServiceExists(kProbe));
    opened.reset();
    EXPECT_FALSE(ServiceExists(kProbe));
}

// System text loses its trailing line break and blanks; a code without system text gets a fixed
// text with the code in lowercase hexadecimal.
TEST(PlatformError, CarriesTheCodeAndTheSystemTextWithoutTrailingBreaks) {
    Win32Error known = MakePlatformError(ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_EQ(known.Code(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    ASSERT_FALSE(known.Message().empty());
    EXPECT_NE(known.Message().back(), L'\n');
    EXPECT_NE(known.Message().back(), L' ');
    EXPECT_EQ(known.Message().find(L"Unknown error"), std::wstring::npos);

    Win32Error unknown = MakePlatformError(0x2000ABCD);
    EXPECT_EQ(unknown.Message(), L"Unknown error (0x2000abcd)");
}
