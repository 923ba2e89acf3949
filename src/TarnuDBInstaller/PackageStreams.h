// The install package's streams: the compressed bytes (in place in the program image, or from a
// file or memory), brotli's streaming decoder over them, and the field reader that reads the
// entry count, names and data lengths without reading ahead. Also the file an entry is written
// to and the process-wide pool of byte buffers that lends the input and copy buffers.
#pragma once

#include "async/handles.h"

#include <brotli/decode.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Tarnu::TarnuDB::Installer {

// A readable stream of bytes. Read returns 0 only at the end of the stream (or for count 0).
class ReadStream {
public:
    virtual ~ReadStream() = default;
    virtual size_t Read(uint8_t* buffer, size_t count) = 0;
    // Releases what the stream holds; reads after it fail. Closing twice is harmless.
    virtual void Close() noexcept {}
};

// A writable stream of bytes.
class WriteStream {
public:
    virtual ~WriteStream() = default;
    virtual void Write(const uint8_t* data, size_t count) = 0;
};

// Process-wide pool of byte buffers, safe from any thread. A lease gives its buffer back
// (uncleared) when it ends; the buffer may be larger than asked for.
class BytePool {
public:
    class Lease {
    public:
        Lease() = default;
        Lease(BytePool* pool, std::unique_ptr<uint8_t[]> data, size_t size) noexcept
            : pool_(pool), data_(std::move(data)), size_(size) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease() { Return(); }
        uint8_t* data() const noexcept { return data_.get(); }
        size_t size() const noexcept { return size_; }
        explicit operator bool() const noexcept { return data_ != nullptr; }
        void Return() noexcept;

    private:
        BytePool* pool_ = nullptr;
        std::unique_ptr<uint8_t[]> data_;
        size_t size_ = 0;
    };

    static BytePool& Shared();
    Lease Rent(size_t minimumLength);

private:
    struct Free {
        std::unique_ptr<uint8_t[]> data;
        size_t size;
    };
    static constexpr size_t kMaxKept = 16;
    std::mutex lock_;
    std::vector<Free> free_;
};

// Bytes read in place from memory that the stream does not own (the program image's resource,
// a mapped file); optionally owning them (tests). With dropPages, whole pages already read are
// taken out of the working set as the reading goes on, so a large package mapped from the
// image does not stay resident.
class MemoryReadStream : public ReadStream {
public:
    MemoryReadStream(const uint8_t* data, size_t size, bool dropPages = false) noexcept
        : data_(data), size_(size), dropPages_(dropPages) {}
    explicit MemoryReadStream(std::vector<uint8_t> owned)
        : owned_(std::move(owned)), data_(owned_.data()), size_(owned_.size()) {}
    size_t Read(uint8_t* buffer, size_t count) override;
    void Close() noexcept override;
    size_t Position() const noexcept { return position_; }

private:
    std::vector<uint8_t> owned_;
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
    bool dropPages_ = false;
    size_t dropped_ = 0;
    bool closed_ = false;
};

// A file opened for reading (packages given as files: tests, the benchmark).
class FileReadStream : public ReadStream {
public:
    explicit FileReadStream(const std::wstring& path);
    size_t Read(uint8_t* buffer, size_t count) override;
    void Close() noexcept override { file_.reset(); }

private:
    UniqueFile file_;
};

// An entry's file: created anew (GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS, sequential
// scan), written through a 4,096-byte buffer; writes at least that large bypass it.
class FileWriteStream : public WriteStream {
public:
    static constexpr size_t kBufferSize = 4096;
    explicit FileWriteStream(const std::wstring& path);
    ~FileWriteStream() override;
    FileWriteStream(const FileWriteStream&) = delete;
    FileWriteStream& operator=(const FileWriteStream&) = delete;
    void Write(const uint8_t* data, size_t count) override;
    HANDLE Handle() const noexcept { return file_.get(); }
    // Writes out the buffer and closes the file; closes it also when that write fails.
    void Close();
    // Closes without writing out the buffer (the file is about to be deleted).
    void Abandon() noexcept;

private:
    void WriteThrough(const uint8_t* data, size_t count);
    void Flush();

    UniqueFile file_;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t used_ = 0;
};

// Reserves the entry file's space before its data is written (FileAllocationInfo). A full disk
// (ERROR_DISK_FULL) or a size the volume cannot hold (ERROR_INVALID_PARAMETER,
// ERROR_FILE_TOO_LARGE) closes and deletes the file and throws IoError; any other refusal (Wine
// answers ERROR_CALL_NOT_IMPLEMENTED) is let pass. `set` is the platform call, replaceable in tests.
using SetFileInformationFn = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
void ReserveFileSpace(FileWriteStream& file, const std::wstring& path, int64_t length,
                      SetFileInformationFn set = &SetFileInformationByHandle);

// brotli decompression over a compressed stream that it owns; closing it closes that stream.
// The decoder instance is made at the first read; input waits in a pooled buffer of at least
// 65,520 bytes. A compressed stream that ends early just ends the decoded stream.
class BrotliDecodeStream : public ReadStream {
public:
    static constexpr size_t kMinInputBuffer = 65520;
    explicit BrotliDecodeStream(std::unique_ptr<ReadStream> compressed);
    ~BrotliDecodeStream() override { Close(); }
    size_t Read(uint8_t* buffer, size_t count) override;
    void Close() noexcept override;

private:
    std::unique_ptr<ReadStream> compressed_;
    BrotliDecoderState* state_ = nullptr;
    BytePool::Lease input_;
    size_t inputStart_ = 0;   // first unconsumed byte in input_
    size_t inputLength_ = 0;  // unconsumed bytes from inputStart_
    bool closed_ = false;
};

// UTF-8 to UTF-16 that keeps its state across pieces; each maximal invalid subsequence
// becomes U+FFFD.
class Utf8Decoder {
public:
    void Decode(const uint8_t* data, size_t count, std::wstring& out);
    // Ends the text: an unfinished sequence becomes U+FFFD.
    void Finish(std::wstring& out);

private:
    void Emit(uint32_t codePoint, std::wstring& out);
    uint32_t codePoint_ = 0;
    int needed_ = 0;
    uint8_t lower_ = 0x80;
    uint8_t upper_ = 0xBF;
};

// Reads the package's fields from the decoded stream, which it owns; closing it closes that
// stream. It reads exactly the bytes of each field, so an entry's data can be copied straight
// from BaseStream() after its data length has been read.
class PackageReader {
public:
    static constexpr size_t kNamePiece = 128;
    // The longest name, in UTF-16 units (the longest path Windows takes). A UTF-8 byte decodes
    // to at most one unit and a unit needs at most three bytes, so a name within the limit has
    // at most kMaxNameBytes bytes.
    static constexpr size_t kMaxNameUnits = 32767;
    static constexpr size_t kMaxNameBytes = 3 * kMaxNameUnits;
    explicit PackageReader(std::unique_ptr<ReadStream> decoded);
    ~PackageReader() { Close(); }
    int32_t ReadInt32();
    int32_t Read7BitEncodedInt();
    int64_t Read7BitEncodedInt64();
    // A length-prefixed UTF-8 text of at most kMaxNameUnits UTF-16 units; a longer one fails
    // (InvalidDataError) without reading more of the stream than it takes to know.
    std::wstring ReadString();
    ReadStream& BaseStream();
    void Close() noexcept;

private:
    uint8_t ReadByte();
    void ReadExactly(uint8_t* buffer, size_t count);
    std::unique_ptr<ReadStream> stream_;
};

// The open package of one run: the compressed stream, the decoder over it and the reader over
// that. Close() closes the reader, then the decoder, then the compressed stream (each closes
// the one below it); the destructor does the same, so a failed run still releases them.
class InstallPackage {
public:
    InstallPackage() = default;
    ~InstallPackage() { Close(); }
    InstallPackage(const InstallPackage&) = delete;
    InstallPackage& operator=(const InstallPackage&) = delete;
    void Open(std::unique_ptr<ReadStream> compressed);
    bool IsOpen() const noexcept { return reader_ != nullptr; }
    PackageReader& Reader();
    void Close() noexcept;

private:
    std::unique_ptr<PackageReader> reader_;
};

// Why an entry name may not be written (empty, rooted, a drive or stream colon, a "." or ".."
// segment, a segment that Windows would shorten to one of those, or a segment that names a
// device); empty when it is safe.
std::wstring UnsafeNameReason(const std::wstring& name);

}  // namespace Tarnu::TarnuDB::Installer
