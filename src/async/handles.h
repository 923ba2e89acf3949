// RAII owners for the platform's handle kinds. One template; per kind a traits struct that
// says what "empty" is and how to close. Each owner releases exactly once, moves, never copies.
#pragma once

#include <windows.h>
#include <ntsecapi.h>
#include <objbase.h>

#include <utility>

namespace Tarnu {

template <class Traits>
class UniqueResource {
public:
    using type = typename Traits::type;

    UniqueResource() noexcept = default;
    explicit UniqueResource(type value) noexcept : value_(value) {}
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueResource() { reset(); }

    type get() const noexcept { return value_; }
    explicit operator bool() const noexcept { return value_ != Traits::invalid(); }

    type release() noexcept { return std::exchange(value_, Traits::invalid()); }

    // Closing keeps the caller's last error, so a failure path can still read it.
    void reset(type value = Traits::invalid()) noexcept {
        type old = std::exchange(value_, value);
        if (old != Traits::invalid()) {
            DWORD lastError = GetLastError();
            Traits::close(old);
            SetLastError(lastError);
        }
    }

    // Closes the current value and hands out its address for an out-parameter.
    type* put() noexcept {
        reset();
        return &value_;
    }

private:
    type value_ = Traits::invalid();
};

// Most kernel handles fail with NULL.
struct HandleTraits {
    using type = HANDLE;
    static constexpr HANDLE invalid() noexcept { return nullptr; }
    static void close(HANDLE h) noexcept { CloseHandle(h); }
};
using UniqueHandle = UniqueResource<HandleTraits>;

// CreateFileW and FindFirstFileW-style handles fail with INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    using type = HANDLE;
    static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) noexcept { CloseHandle(h); }
};
using UniqueFile = UniqueResource<FileHandleTraits>;

struct FindHandleTraits {
    using type = HANDLE;
    static HANDLE invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(HANDLE h) noexcept { FindClose(h); }
};
using UniqueFindHandle = UniqueResource<FindHandleTraits>;

struct HKeyTraits {
    using type = HKEY;
    static constexpr HKEY invalid() noexcept { return nullptr; }
    static void close(HKEY k) noexcept { RegCloseKey(k); }
};
using UniqueHKey = UniqueResource<HKeyTraits>;

struct ScHandleTraits {
    using type = SC_HANDLE;
    static constexpr SC_HANDLE invalid() noexcept { return nullptr; }
    static void close(SC_HANDLE h) noexcept { CloseServiceHandle(h); }
};
using UniqueScHandle = UniqueResource<ScHandleTraits>;

struct LsaHandleTraits {
    using type = LSA_HANDLE;
    static constexpr LSA_HANDLE invalid() noexcept { return nullptr; }
    static void close(LSA_HANDLE h) noexcept { LsaClose(h); }
};
using UniqueLsaHandle = UniqueResource<LsaHandleTraits>;

// Memory the LSA hands out (LsaLookupNames2 results).
template <class T>
struct LsaMemoryTraits {
    using type = T*;
    static constexpr T* invalid() noexcept { return nullptr; }
    static void close(T* p) noexcept { LsaFreeMemory(p); }
};
template <class T>
using UniqueLsaMemory = UniqueResource<LsaMemoryTraits<T>>;

template <class T>
struct LocalMemoryTraits {
    using type = T;
    static constexpr T invalid() noexcept { return nullptr; }
    static void close(T p) noexcept { LocalFree(reinterpret_cast<HLOCAL>(p)); }
};
template <class T>
using UniqueLocalMemory = UniqueResource<LocalMemoryTraits<T>>;

template <class T>
struct CoTaskMemoryTraits {
    using type = T;
    static constexpr T invalid() noexcept { return nullptr; }
    static void close(T p) noexcept { CoTaskMemFree(reinterpret_cast<void*>(p)); }
};
template <class T>
using UniqueCoTaskMemory = UniqueResource<CoTaskMemoryTraits<T>>;

struct ModuleTraits {
    using type = HMODULE;
    static constexpr HMODULE invalid() noexcept { return nullptr; }
    static void close(HMODULE m) noexcept { FreeLibrary(m); }
};
using UniqueModule = UniqueResource<ModuleTraits>;

// Thread-pool objects shut down in three steps: stop new callbacks, wait for running ones,
// close. Never release one of these from inside its own callback.
struct TpWaitTraits {
    using type = PTP_WAIT;
    static constexpr PTP_WAIT invalid() noexcept { return nullptr; }
    static void close(PTP_WAIT w) noexcept {
        SetThreadpoolWait(w, nullptr, nullptr);
        WaitForThreadpoolWaitCallbacks(w, TRUE);
        CloseThreadpoolWait(w);
    }
};
using UniqueTpWait = UniqueResource<TpWaitTraits>;

struct TpTimerTraits {
    using type = PTP_TIMER;
    static constexpr PTP_TIMER invalid() noexcept { return nullptr; }
    static void close(PTP_TIMER t) noexcept {
        SetThreadpoolTimer(t, nullptr, 0, 0);
        WaitForThreadpoolTimerCallbacks(t, TRUE);
        CloseThreadpoolTimer(t);
    }
};
using UniqueTpTimer = UniqueResource<TpTimerTraits>;

struct TpWorkTraits {
    using type = PTP_WORK;
    static constexpr PTP_WORK invalid() noexcept { return nullptr; }
    static void close(PTP_WORK w) noexcept {
        WaitForThreadpoolWorkCallbacks(w, TRUE);
        CloseThreadpoolWork(w);
    }
};
using UniqueTpWork = UniqueResource<TpWorkTraits>;

}  // namespace Tarnu
