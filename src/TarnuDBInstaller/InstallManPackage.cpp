// Step 3 of the install: the embedded package is decoded in pieces straight into the files of
// the install directory.
#include "EngineFiles.h"
#include "InstallMan.h"
#include "PackageStreams.h"

#include "async/errors.h"
#include "support/PathUtil.h"

#include <unordered_set>

namespace Tarnu::TarnuDB::Installer {

namespace {

// Name of the RCDATA resource in this executable that holds the compressed package; it is quoted
// in the error when the resource is absent.
constexpr wchar_t kPackageResourceName[] = L"Tarnu.TarnuDB.Installer.package.ah";
// The smallest buffer asked of the shared pool; CopyBytes then works with whatever size the lease
// actually has.
constexpr size_t kMinCopyBuffer = 81920;

// Reads the entry count, then for each entry its name, its 7-bit encoded length and that many
// bytes, writing them to a file under the install directory; returns the sum of the lengths, which
// the caller passes on as the install size.
int64_t WriteEntries(InstallMan& man, InstallPackage& package) {
    PackageReader& reader = package.Reader();
    // A count of zero or below writes no file at all.
    int32_t count = reader.ReadInt32();
    man.Log(std::to_wstring(count) + L" items in package.");
    man.SetStatus(L"Installing TarnuDB...");

    // Each folder is created once per run, however many entries share it.
    std::unordered_set<std::wstring> createdFolders;
    int64_t total = 0;
    for (int32_t i = 0; i < count; ++i) {
        std::wstring name = reader.ReadString();
        // The package must never reach outside the install directory.
        std::wstring unsafe = UnsafeNameReason(name);
        if (!unsafe.empty())
            throw InvalidDataError(L"The install package holds an entry that cannot be written (\"" +
                                   EscapeControlCharacters(name) + L"\"): " + unsafe + L".");
        std::wstring target = JoinPath(man.InstallPath, name);
        std::wstring shownTarget = EscapeControlCharacters(target);
        man.Log(L"Writing " + shownTarget + L"...");

        size_t cut = target.find_last_of(L'\\');
        if (cut != std::wstring::npos) {
            std::wstring folder = target.substr(0, cut);
            if (createdFolders.insert(folder).second) CreateDirectoryTree(folder);
        }

        int64_t length = reader.Read7BitEncodedInt64();
        total += length;
        if (length < 0)
            throw InvalidDataError(L"Invalid data length " + std::to_wstring(length) + L" for " + shownTarget + L".");

        FileWriteStream file(target);
        // Space is reserved only for non-empty files; a zero-length entry still creates an empty
        // file, since CopyBytes returns at once.
        if (length > 0) ReserveFileSpace(file, target, length);
        // The destructor closes the file as far as it got when the copy fails.
        InstallMan::CopyBytes(reader.BaseStream(), file, length);
        // Closed before the next entry's file is opened, with any failure thrown from here.
        file.Close();
    }
    return total;
}

}  // namespace

// Returns null when the resource is missing or cannot be loaded or locked; an empty resource
// yields an empty stream.
std::unique_ptr<ReadStream> InstallMan::OpenPackageStream() {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC resource = FindResourceW(self, kPackageResourceName, RT_RCDATA);
    if (!resource) return nullptr;
    HGLOBAL loaded = LoadResource(self, resource);
    if (!loaded) return nullptr;
    auto* data = static_cast<const uint8_t*>(LockResource(loaded));
    DWORD size = SizeofResource(self, resource);
    if (!data && size != 0) return nullptr;
    return std::make_unique<MemoryReadStream>(data, size, /*dropPages*/ true);
}

// Copies in pieces of at most the lease's size until count bytes are done; a short read just loops
// again. Example: 100000 bytes with an 81920-byte lease asks for 81920, then 18080 if both reads
// fill. A source that ends early throws rather than leaving a short file.
void InstallMan::CopyBytes(ReadStream& source, WriteStream& destination, int64_t count) {
    if (count <= 0) return;
    BytePool::Lease buffer = BytePool::Shared().Rent(kMinCopyBuffer);
    while (count > 0) {
        size_t ask = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(buffer.size())));
        size_t got = source.Read(buffer.data(), ask);
        if (got == 0) throw EndOfStreamError(L"The install package ends inside an entry's data.");
        destination.Write(buffer.data(), got);
        count -= static_cast<int64_t>(got);
    }
}

// Uses the package embedded in this program and throws when it carries none.
int64_t InstallMan::WritePackage(InstallPackage& package) {
    Log(L"Opening install package...");
    std::unique_ptr<ReadStream> compressed = OpenPackageStream();
    if (!compressed)
        throw InvalidOperationError(std::wstring(L"This program carries no install package (resource \"") +
                                    kPackageResourceName + L"\").");
    package.Open(std::move(compressed));
    return WriteEntries(*this, package);
}

// The same steps with a stream supplied by the caller, which must not be null; the package takes
// it over.
int64_t InstallMan::WritePackage(InstallPackage& package, std::unique_ptr<ReadStream> compressed) {
    Log(L"Opening install package...");
    if (!compressed) throw ArgumentNullError(L"compressed");
    package.Open(std::move(compressed));
    return WriteEntries(*this, package);
}

}  // namespace Tarnu::TarnuDB::Installer
