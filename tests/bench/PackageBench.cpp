// package_bench <package file> <target folder> [--mapped] [--decode-only]
// package_bench --embed <package file> <new program>   (a copy of this program carrying the package)
// package_bench --resource <target folder>             (reads the package this program carries)
// Decodes the package once and drops the bytes, then extracts it into the folder through the
// installer's own reader and extraction, and prints entries, bytes, both times and the peak
// working set. --mapped reads the package in place from a file mapping, as the installer reads
// its resource from the program image; otherwise it is read with ReadFile.
#include "TarnuDBInstaller/InstallMan.h"
#include "TarnuDBInstaller/PackageStreams.h"
#include "async/errors.h"
#include "async/handles.h"

#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

using namespace Tarnu;
using namespace Tarnu::TarnuDB::Installer;

namespace {

double Now() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

double PeakMiB() {
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    GetProcessMemoryInfo(GetCurrentProcess(), &c, sizeof c);
    return static_cast<double>(c.PeakWorkingSetSize) / (1024.0 * 1024.0);
}

struct Source {
    std::wstring path;
    bool mapped = false;
    UniqueFile file;
    UniqueHandle mapping;
    const uint8_t* view = nullptr;
    size_t size = 0;

    bool resource = false;

    std::unique_ptr<ReadStream> Open() {
        if (resource) {
            auto stream = InstallMan::OpenPackageStream();
            if (!stream) throw InvalidOperationError(L"this program carries no package");
            return stream;
        }
        if (!mapped) return std::make_unique<FileReadStream>(path);
        if (!view) {
            file.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
            if (!file) ThrowLastError();
            LARGE_INTEGER length;
            ThrowIfFalse(GetFileSizeEx(file.get(), &length));
            size = static_cast<size_t>(length.QuadPart);
            mapping.reset(CreateFileMappingW(file.get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
            if (!mapping) ThrowLastError();
            view = static_cast<const uint8_t*>(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
            if (!view) ThrowLastError();
        }
        return std::make_unique<MemoryReadStream>(view, size, /*dropPages*/ true);
    }
};

// Copies this program and adds the package as its RCDATA resource, as the build embeds it.
int Embed(const std::wstring& package, const std::wstring& output) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (!CopyFileW(self, output.c_str(), FALSE)) return 4;
    UniqueFile file(CreateFileW(package.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return 5;
    LARGE_INTEGER size;
    GetFileSizeEx(file.get(), &size);
    std::vector<uint8_t> data(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!ReadFile(file.get(), data.data(), static_cast<DWORD>(data.size()), &got, nullptr) || got != data.size()) return 6;
    HANDLE update = BeginUpdateResourceW(output.c_str(), FALSE);
    if (!update) return 7;
    if (!UpdateResourceW(update, RT_RCDATA, L"Tarnu.TarnuDB.Installer.package.ah", MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                         data.data(), static_cast<DWORD>(data.size())))
        return 8;
    if (!EndUpdateResourceW(update, FALSE)) return 9;
    std::printf("embedded %zu bytes\n", data.size());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: package_bench <package file> <target folder> [--mapped]\n");
        return 2;
    }
    if (argc == 4 && std::wstring(argv[1]) == L"--embed") return Embed(argv[2], argv[3]);
    Source source;
    source.path = argv[1];
    source.resource = source.path == L"--resource";
    source.mapped = argc > 3 && std::wstring(argv[3]) == L"--mapped";
    bool decodeOnly = argc > 3 && std::wstring(argv[argc - 1]) == L"--decode-only";
    std::wstring target = argv[2];
    try {
        std::printf("start: peak working set %.1f MiB (%s)\n", PeakMiB(), source.resource ? "resource" : source.mapped ? "mapped" : "ReadFile");

        // Decode only: the same decoding stream, read in copy-buffer pieces and dropped. Best of
        // three, as the machine may be shared.
        double decodeSeconds = 1e9;
        int64_t decoded = 0;
        for (int round = 0; round < 3; ++round) {
            double t0 = Now();
            decoded = 0;
            BrotliDecodeStream stream(source.Open());
            BytePool::Lease buffer = BytePool::Shared().Rent(81920);
            size_t got;
            while ((got = stream.Read(buffer.data(), buffer.size())) > 0) decoded += static_cast<int64_t>(got);
            stream.Close();
            double seconds = Now() - t0;
            std::printf("decode only, round %d: %.3f s\n", round + 1, seconds);
            decodeSeconds = std::min(decodeSeconds, seconds);
        }
        double peakAfterDecode = PeakMiB();

        if (decodeOnly) {
            std::printf("decode only (best of 3): %.3f s (%.1f MB/s)\n", decodeSeconds, decoded / decodeSeconds / 1e6);
            return 0;
        }
        int32_t entries;
        {
            InstallPackage package;
            package.Open(source.Open());
            entries = package.Reader().ReadInt32();
        }

        InstallMan man;
        man.InstallPath = target;
        InstallPackage package;
        double t1 = Now();
        int64_t total = man.WritePackage(package, source.Open());
        package.Close();
        double extractSeconds = Now() - t1;

        std::printf("entries: %d\n", entries);
        std::printf("bytes written: %lld\n", static_cast<long long>(total));
        std::printf("decoded stream bytes: %lld\n", static_cast<long long>(decoded));
        std::printf("decode only (best of 3): %.3f s (%.1f MB/s)\n", decodeSeconds, decoded / decodeSeconds / 1e6);
        std::printf("full extraction: %.3f s (%.1f MB/s)\n", extractSeconds, total / extractSeconds / 1e6);
        std::printf("peak working set after decode: %.1f MiB\n", peakAfterDecode);
        std::printf("peak working set: %.1f MiB\n", PeakMiB());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", WideToUtf8(DescribeException(e)).c_str());
        return 1;
    }
}
