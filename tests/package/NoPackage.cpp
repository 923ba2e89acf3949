// A program without an embedded package: runs the package step and prints how it failed.
#include "TarnuDBInstaller/InstallMan.h"
#include "TarnuDBInstaller/PackageStreams.h"
#include "async/errors.h"

#include <cstdio>

using namespace Tarnu::TarnuDB::Installer;

int wmain() {
    if (InstallMan::OpenPackageStream()) return 3;
    InstallMan man;
    man.InstallPath = L"C:\\never-written";
    InstallPackage package;
    try {
        man.WritePackage(package);
        return 2;
    } catch (const std::exception& e) {
        std::printf("%s\n", Tarnu::WideToUtf8(Tarnu::DescribeException(e)).c_str());
        return 1;
    }
}
