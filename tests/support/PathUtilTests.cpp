// The one rule by which the engine and the front end join a directory and a name.
#include "support/PathUtil.h"

#include "async/errors.h"

#include <gtest/gtest.h>

using namespace Tarnu::TarnuDB;

TEST(PathUtil, JoinPathPutsOneBackslashBetweenUnlessTheDirectoryEndsInOne) {
    struct Case {
        const wchar_t* directory;
        const wchar_t* name;
        const wchar_t* joined;
    };
    const Case cases[] = {
        {L"C:\\Program Files\\TarnuDB", L"vc_redist.x64.exe", L"C:\\Program Files\\TarnuDB\\vc_redist.x64.exe"},
        {L"C:\\ProgramData\\", L"TarnuDB", L"C:\\ProgramData\\TarnuDB"},
        {L"/srv/db/", L"Data", L"/srv/db/Data"},
        {L"/srv/db", L"Data", L"/srv/db\\Data"},
        {L"\\\\server\\share\\db", L"Data", L"\\\\server\\share\\db\\Data"},
        {L"C:\\", L"Data", L"C:\\Data"},
        // A colon is no separator: a drive alone or a drive-relative path gets its backslash.
        {L"C:", L"Data", L"C:\\Data"},
        {L"D:db", L"pgpass.conf", L"D:db\\pgpass.conf"},
        // Only the last character counts: a doubled separator stays, nothing is normalised.
        {L"C:\\db\\\\", L"Data", L"C:\\db\\\\Data"},
        {L"C:\\db", L"postgres\\bin", L"C:\\db\\postgres\\bin"},
        // An empty directory gives the bare name, relative to the current directory.
        {L"", L"tarnudb.exe", L"tarnudb.exe"},
        {L"C:\\db", L"", L"C:\\db\\"},
        {L"", L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(JoinPath(c.directory, c.name), c.joined)
            << Tarnu::WideToUtf8(c.directory) << " + " << Tarnu::WideToUtf8(c.name);
}

TEST(PathUtil, JoinPathNestsForSeveralSegments) {
    EXPECT_EQ(JoinPath(JoinPath(JoinPath(L"C:\\Program Files\\TarnuDB", L"postgres"), L"bin"), L"pg_ctl.exe"),
              L"C:\\Program Files\\TarnuDB\\postgres\\bin\\pg_ctl.exe");
    EXPECT_EQ(JoinPath(JoinPath(L"C:", L"TarnuDB"), L"Data"), L"C:\\TarnuDB\\Data");
}
