/*
 * Reads the install package and writes its entries. A compressed source, held in memory or read
 * from a file, feeds a brotli decoder whose input buffer is rented from a shared byte pool. A
 * PackageReader over the decoded bytes reads little-endian integers, 7-bit encoded lengths and
 * UTF-8 names, which it turns into UTF-16. InstallPackage::Open builds that chain, Reader needs
 * Open first, and Close shuts each stream together with the one beneath it. Entry files are
 * written through a buffered FileWriteStream whose space can be reserved first, and
 * UnsafeNameReason vets each entry name.
 */
#include "PackageStreams.h"

#include "EngineFiles.h"
#include "PackageEntryNames.h"

#include "async/errors.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace Tarnu::TarnuDB::Installer {

// ---- byte pool ------------------------------------------------------------------------------

BytePool& BytePool::Shared() {
    // A function-local static, so it is built once on first use, and that first use is thread-safe
    // in C++11.
    static BytePool pool;
    return pool;
}

BytePool::Lease BytePool::Rent(size_t minimumLength) {
    {
        std::lock_guard lock(lock_);
        // The smallest kept buffer that is large enough.
        auto best = free_.end();
        // Best fit by linear scan: with 8192 and 16384 kept and an ask of 5000, the 8192 buffer is
        // leased.
        for (auto it = free_.begin(); it != free_.end(); ++it)
            if (it->size >= minimumLength && (best == free_.end() || it->size < best->size)) best = it;
        if (best != free_.end()) {
            // The lease takes the buffer out of the list entry before erase removes that entry.
            Lease lease(this, std::move(best->data), best->size);
            free_.erase(best);
            return lease;
        }
    }
    // Round up to a power of two so buffers of similar asks are shared.
    size_t size = 4096;
    while (size < minimumLength) size *= 2;
    // An ask of 5000 doubles 4096 once and gets an 8192-byte buffer; an ask of 100 still gets
    // 4096.
    return Lease(this, std::make_unique<uint8_t[]>(size), size);
}

BytePool::Lease& BytePool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The lease being overwritten hands its own buffer back before it takes over the other
        // one.
        Return();
        pool_ = std::exchange(other.pool_, nullptr);
        data_ = std::move(other.data_);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void BytePool::Lease::Return() noexcept {
    // A moved-from lease, or one with no pool, just frees whatever it holds.
    if (!data_ || !pool_) {
        data_.reset();
        return;
    }
    try {
        std::lock_guard lock(pool_->lock_);
        // At most kMaxKept buffers are kept; a buffer beyond that, or one whose push_back throws,
        // is freed by the reset below, so Return stays noexcept.
        if (pool_->free_.size() < kMaxKept) pool_->free_.push_back(Free{std::move(data_), size_});
    } catch (...) {
    }
    data_.reset();
    size_ = 0;
    pool_ = nullptr;
}

// ---- compressed sources -----------------------------------------------------------------------

size_t MemoryReadStream::Read(uint8_t* buffer, size_t count) {
    if (closed_) throw ObjectDisposedError(L"Cannot read from a closed stream.");
    // The position never passes size_, so a read at the end returns 0, which callers take as the
    // end of data.
    size_t n = std::min(count, size_ - position_);
    if (n == 0) return 0;
    std::memcpy(buffer, data_ + position_, n);
    position_ += n;
    if (dropPages_) {
        // VirtualUnlock on pages that are not locked takes them out of the working set.
        constexpr size_t kStep = 1 << 20;
        auto base = reinterpret_cast<uintptr_t>(data_);
        // The start is rounded up and the end rounded down to 4096-byte boundaries, so only whole
        // pages already read are released, in steps of at least 1 MiB; dropped_ records how far
        // the release has gone.
        uintptr_t from = (base + dropped_ + 4095) & ~uintptr_t{4095};
        uintptr_t to = (base + position_) & ~uintptr_t{4095};
        if (to > from && to - from >= kStep) {
            VirtualUnlock(reinterpret_cast<void*>(from), to - from);
            dropped_ = to - base;
        }
    }
    return n;
}

void MemoryReadStream::Close() noexcept {
    closed_ = true;
    owned_.clear();
    // shrink_to_fit gives the capacity back as well, not just the contents.
    owned_.shrink_to_fit();
}

FileReadStream::FileReadStream(const std::wstring& path) {
    file_.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    // A failure to open is thrown as the thread's last Win32 error.
    if (!file_) ThrowLastError();
}

size_t FileReadStream::Read(uint8_t* buffer, size_t count) {
    if (!file_) throw ObjectDisposedError(L"Cannot read from a closed stream.");
    // ReadFile takes a DWORD count, so asks are capped at 1 GiB; a short read is allowed, and 0
    // bytes with success means end of file.
    DWORD ask = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
    DWORD got = 0;
    ThrowIfFalse(ReadFile(file_.get(), buffer, ask, &got, nullptr));
    return got;
}

// ---- entry files ----------------------------------------------------------------------------

FileWriteStream::FileWriteStream(const std::wstring& path) {
    // CREATE_ALWAYS truncates a file that already exists at the path.
    file_.reset(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file_) ThrowPathError(GetLastError(), path);
    buffer_ = std::make_unique<uint8_t[]>(kBufferSize);
}

FileWriteStream::~FileWriteStream() {
    try {
        // A flush failure raised here is swallowed; only an explicit Close reports it.
        Close();
    } catch (...) {
    }
}

void FileWriteStream::WriteThrough(const uint8_t* data, size_t count) {
    while (count > 0) {
        // WriteFile may write less than asked, so the loop advances by what was written until
        // nothing is left.
        DWORD ask = static_cast<DWORD>(std::min<size_t>(count, 1u << 30));
        DWORD written = 0;
        ThrowIfFalse(WriteFile(file_.get(), data, ask, &written, nullptr));
        data += written;
        count -= written;
    }
}

void FileWriteStream::Flush() {
    // used_ is zeroed before the write, so the buffer counts as empty even when the write throws.
    size_t n = std::exchange(used_, 0);
    WriteThrough(buffer_.get(), n);
}

void FileWriteStream::Write(const uint8_t* data, size_t count) {
    if (!file_) throw ObjectDisposedError(L"Cannot write to a closed file.");
    // Data that fits is copied into the buffer, and a buffer filled exactly is flushed at once.
    if (used_ + count <= kBufferSize) {
        std::memcpy(buffer_.get() + used_, data, count);
        used_ += count;
        if (used_ == kBufferSize) Flush();
        return;
    }
    Flush();
    // After the flush, data as large as the buffer is written straight through, and smaller data
    // starts a fresh buffer.
    if (count >= kBufferSize) {
        WriteThrough(data, count);
    } else {
        std::memcpy(buffer_.get(), data, count);
        used_ = count;
    }
}

void FileWriteStream::Close() {
    if (!file_) return;
    try {
        // The handle is closed whether or not the flush succeeds, and a flush error is rethrown
        // after closing.
        Flush();
    } catch (...) {
        file_.reset();
        throw;
    }
    file_.reset();
}

void FileWriteStream::Abandon() noexcept {
    // Buffered bytes are dropped unwritten; the file is about to be deleted.
    used_ = 0;
    file_.reset();
}

void ReserveFileSpace(FileWriteStream& file, const std::wstring& path, int64_t length, SetFileInformationFn set) {
    FILE_ALLOCATION_INFO info{};
    info.AllocationSize.QuadPart = length;
    // The allocation size is set through the function passed as set; success returns at once.
    if (set(file.Handle(), FileAllocationInfo, &info, sizeof info)) return;
    DWORD error = GetLastError();
    // Any other error leaves the file open, and the writes go ahead without the reservation.
    if (error != ERROR_DISK_FULL && error != ERROR_INVALID_PARAMETER && error != ERROR_FILE_TOO_LARGE) return;
    // The file is closed and deleted before the throw, so no empty or partial file is left behind.
    file.Abandon();
    DeleteFileW(path.c_str());
    std::wstring shown = EscapeControlCharacters(path);
    if (error == ERROR_DISK_FULL)
        throw IoError(L"There is not enough space on the disk to write " + shown + L" (" + std::to_wstring(length) +
                      L" bytes).");
    // ERROR_INVALID_PARAMETER and ERROR_FILE_TOO_LARGE both get this "too large" message.
    throw IoError(L"The file " + shown + L" is too large for the disk (" + std::to_wstring(length) + L" bytes).");
}

// ---- decoding -------------------------------------------------------------------------------

BrotliDecodeStream::BrotliDecodeStream(std::unique_ptr<ReadStream> compressed) : compressed_(std::move(compressed)) {
    if (!compressed_) throw ArgumentNullError(L"compressed");
}

size_t BrotliDecodeStream::Read(uint8_t* buffer, size_t count) {
    if (closed_) throw ObjectDisposedError(L"Cannot read from a closed stream.");
    if (count == 0) return 0;
    // The decoder state and the input buffer are created on the first read that asks for at least
    // one byte.
    if (!state_) {
        state_ = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
        if (!state_) throw InvalidOperationError(L"The brotli decoder could not be created.");
        input_ = BytePool::Shared().Rent(kMinInputBuffer);
    }
    // Once the brotli stream has ended, every later read returns 0.
    if (BrotliDecoderIsFinished(state_)) return 0;
    for (;;) {
        size_t availableIn = inputLength_;
        const uint8_t* nextIn = input_.data() + inputStart_;
        size_t availableOut = count;
        uint8_t* nextOut = buffer;
        BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state_, &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
        // inputStart_ advances by the bytes the decoder consumed, and inputLength_ keeps what is
        // left of them.
        inputStart_ += inputLength_ - availableIn;
        inputLength_ = availableIn;
        if (result == BROTLI_DECODER_RESULT_ERROR) {
            BrotliDecoderErrorCode code = BrotliDecoderGetErrorCode(state_);
            std::string text = BrotliDecoderErrorString(code);
            throw InvalidDataError(L"The install package is not valid brotli data (" + Utf8ToWide(text) + L", " +
                                   std::to_wstring(static_cast<int>(code)) + L").");
        }
        size_t produced = count - availableOut;
        // Any output is returned at once; success with no output means the stream ended.
        if (produced > 0 || result == BROTLI_DECODER_RESULT_SUCCESS) return produced;
        // No output yet: more input is needed.
        if (inputLength_ > 0 && inputStart_ > 0) std::memmove(input_.data(), input_.data() + inputStart_, inputLength_);
        inputStart_ = 0;
        // The unread tail was moved to the front, so the read fills the rest of the buffer after
        // it.
        size_t got = compressed_->Read(input_.data() + inputLength_, input_.size() - inputLength_);
        // When the compressed source runs out, 0 is returned, and a reader sees this as the end of
        // the data.
        if (got == 0) return 0;
        inputLength_ += got;
    }
}

void BrotliDecodeStream::Close() noexcept {
    if (closed_) return;
    closed_ = true;
    // closed_ makes a second Close do nothing.
    if (state_) BrotliDecoderDestroyInstance(std::exchange(state_, nullptr));
    input_.Return();
    if (compressed_) {
        compressed_->Close();
        compressed_.reset();
    }
}

// ---- UTF-8 ----------------------------------------------------------------------------------

void Utf8Decoder::Emit(uint32_t cp, std::wstring& out) {
    // U+1F600 gives 0xF600 after the subtraction, so 0xD800+0x3D and 0xDC00+0x200 produce the pair
    // D83D DE00.
    if (cp >= 0x10000) {
        cp -= 0x10000;
        out += static_cast<wchar_t>(0xD800 + (cp >> 10));
        out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
        out += static_cast<wchar_t>(cp);
    }
}

void Utf8Decoder::Decode(const uint8_t* data, size_t count, std::wstring& out) {
    for (size_t i = 0; i < count; ++i) {
        uint8_t b = data[i];
        // Bytes C0, C1, F5 to FF and stray continuation bytes become U+FFFD. lower_ and upper_
        // narrow the next byte, which refuses overlong forms, surrogates and code points above
        // 0x10FFFF.
        if (needed_ == 0) {
            if (b < 0x80) {
                out += static_cast<wchar_t>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed_ = 1;
                codePoint_ = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) lower_ = 0xA0;
                if (b == 0xED) upper_ = 0x9F;  // no surrogates
                needed_ = 2;
                codePoint_ = b & 0x0F;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) lower_ = 0x90;
                if (b == 0xF4) upper_ = 0x8F;
                needed_ = 3;
                codePoint_ = b & 0x07;
            } else {
                out += L'\xFFFD';
            }
            continue;
        }
        // The state lives in the members, so a sequence split between two Decode calls still
        // decodes correctly.
        if (b < lower_ || b > upper_) {
            // The sequence so far is one invalid unit; this byte starts afresh.
            codePoint_ = 0;
            needed_ = 0;
            lower_ = 0x80;
            upper_ = 0xBF;
            out += L'\xFFFD';
            // --i makes the loop take the offending byte again as a possible lead byte.
            --i;
            continue;
        }
        // The narrowed range applies only to the first continuation byte.
        lower_ = 0x80;
        upper_ = 0xBF;
        codePoint_ = (codePoint_ << 6) | (b & 0x3F);
        if (--needed_ == 0) {
            Emit(codePoint_, out);
            codePoint_ = 0;
        }
    }
}

void Utf8Decoder::Finish(std::wstring& out) {
    // A sequence cut off at the end of input gives one U+FFFD, and the state is reset for the next
    // text.
    if (needed_ != 0) out += L'\xFFFD';
    codePoint_ = 0;
    needed_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
}

// ---- fields ---------------------------------------------------------------------------------

PackageReader::PackageReader(std::unique_ptr<ReadStream> decoded) : stream_(std::move(decoded)) {
    if (!stream_) throw ArgumentNullError(L"decoded");
}

ReadStream& PackageReader::BaseStream() {
    if (!stream_) throw ObjectDisposedError(L"Cannot read from a closed package reader.");
    return *stream_;
}

void PackageReader::ReadExactly(uint8_t* buffer, size_t count) {
    ReadStream& s = BaseStream();
    while (count > 0) {
        size_t got = s.Read(buffer, count);
        // A read of 0 bytes is the end of the stream, so a field that is cut short throws instead
        // of looping.
        if (got == 0) throw EndOfStreamError(L"The install package ends before the field being read.");
        buffer += got;
        count -= got;
    }
}

uint8_t PackageReader::ReadByte() {
    uint8_t b;
    ReadExactly(&b, 1);
    return b;
}

int32_t PackageReader::ReadInt32() {
    uint8_t b[4];
    ReadExactly(b, 4);
    // Little-endian: bytes 01 00 00 00 read as 1, and FF FF FF FF read as -1.
    return static_cast<int32_t>(uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24);
}

int32_t PackageReader::Read7BitEncodedInt() {
    uint32_t value = 0;
    // Seven bits per byte, lowest first, and a set high bit means more follow: AC 02 gives 0x2C |
    // 2<<7 = 300. The fifth byte has only 4 bits left, hence the 0x0F limit.
    for (int shift = 0; shift < 28; shift += 7) {
        uint8_t b = ReadByte();
        value |= uint32_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0) return static_cast<int32_t>(value);
    }
    uint8_t last = ReadByte();
    if (last > 0x0F) throw FormatError(L"Too many bytes in what should have been a 7-bit encoded 32-bit integer.");
    value |= uint32_t{last} << 28;
    return static_cast<int32_t>(value);
}

int64_t PackageReader::Read7BitEncodedInt64() {
    uint64_t value = 0;
    // Nine bytes carry 63 bits, so a tenth byte may hold only the top bit.
    for (int shift = 0; shift < 63; shift += 7) {
        uint8_t b = ReadByte();
        value |= uint64_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0) return static_cast<int64_t>(value);
    }
    uint8_t last = ReadByte();
    if (last > 1) throw FormatError(L"Too many bytes in what should have been a 7-bit encoded 64-bit integer.");
    value |= uint64_t{last} << 63;
    return static_cast<int64_t>(value);
}

namespace {

[[noreturn]] void ThrowNameTooLong(int32_t length) {
    throw InvalidDataError(L"The name length " + std::to_wstring(length) +
                           L" in the install package is beyond the longest name of " +
                           std::to_wstring(PackageReader::kMaxNameUnits) + L" UTF-16 units.");
}

}  // namespace

std::wstring PackageReader::ReadString() {
    int32_t length = Read7BitEncodedInt();
    // The length counts UTF-8 bytes, not UTF-16 units.
    if (length < 0) throw InvalidDataError(L"Invalid name length " + std::to_wstring(length) + L" in the install package.");
    // A corrupt length must not pull the rest of the stream into one text: a length that no
    // name within the limit can have fails before a byte of it is read.
    if (static_cast<size_t>(length) > kMaxNameBytes) ThrowNameTooLong(length);
    std::wstring text;
    Utf8Decoder decoder;
    uint8_t piece[kNamePiece];
    size_t left = static_cast<size_t>(length);
    while (left > 0) {
        // The name is read in stack pieces of at most kNamePiece bytes; a read may return fewer.
        size_t ask = std::min(left, sizeof piece);
        size_t got = BaseStream().Read(piece, ask);
        if (got == 0) throw EndOfStreamError(L"The install package ends inside an entry name.");
        decoder.Decode(piece, got, text);
        left -= got;
        // Checking after each piece stops an overlong name early; Finish may add one U+FFFD, hence
        // the second check.
        if (text.size() > kMaxNameUnits) ThrowNameTooLong(length);
    }
    decoder.Finish(text);
    if (text.size() > kMaxNameUnits) ThrowNameTooLong(length);
    return text;
}

void PackageReader::Close() noexcept {
    if (!stream_) return;
    stream_->Close();
    stream_.reset();
}

// ---- the open package -------------------------------------------------------------------------

void InstallPackage::Open(std::unique_ptr<ReadStream> compressed) {
    if (!compressed) throw ArgumentNullError(L"compressed");
    // A package can be opened only once; a second Open throws.
    if (reader_) throw InvalidOperationError(L"The install package is already open.");
    auto decoder = std::make_unique<BrotliDecodeStream>(std::move(compressed));
    reader_ = std::make_unique<PackageReader>(std::move(decoder));
}

PackageReader& InstallPackage::Reader() {
    if (!reader_) throw InvalidOperationError(L"The install package is not open.");
    return *reader_;
}

void InstallPackage::Close() noexcept {
    // The reader closes the decoder, which closes the compressed stream.
    if (reader_) {
        reader_->Close();
        reader_.reset();
    }
}

// ---- entry names ----------------------------------------------------------------------------

std::wstring UnsafeNameReason(const std::wstring& name) {
    // The checks run in order and the first reason found is returned; an empty result accepts the
    // name.
    if (name.empty()) return L"the name is empty";
    if (name.find(L'\0') != std::wstring::npos) return L"the name holds a null character";
    if (name.front() == L'\\' || name.front() == L'/') return L"the name is rooted";
    // A colon is only ever a drive ("C:") or a stream designator, never part of a file name.
    if (name.find(L':') != std::wstring::npos) return L"the name carries a drive or stream";
    size_t start = 0;
    // Using <= makes the text after the last separator a segment too, even when it is empty;
    // "a/../b" fails on "..", and "a/nul.txt" fails as a device name.
    while (start <= name.size()) {
        size_t end = name.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = name.size();
        std::wstring_view segment(name.data() + start, end - start);
        // Windows drops trailing dots and spaces, so "..." or ".. " would act as "." or "..".
        if (!segment.empty() && segment.find_first_not_of(L". ") == std::wstring_view::npos)
            return L"the name has a \".\" or \"..\" segment";
        // Its bytes would go to a port or a console, or be lost, and the write would succeed.
        if (PackageEntryNames::IsReservedDeviceName(segment))
            return L"\"" + EscapeControlCharacters(segment) + L"\" is a device name";
        // After the last segment end equals name.size(), so start goes past the size and the loop
        // ends.
        start = end + 1;
    }
    return {};
}

}  // namespace Tarnu::TarnuDB::Installer
