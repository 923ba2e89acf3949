// A named manual-reset event that a program started by a test waits at, so the test, not the
// clock, decides when that program moves on. Opened when it goes, should a test end early, so
// nothing stays held for ever.
#pragma once

#include "async/handles.h"

#include <windows.h>

#include <string>

class NamedGate {
public:
    // The name is the prefix, this process's id and a count.
    explicit NamedGate(const std::wstring& prefix) {
        static int count = 0;
        name_ = prefix + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(++count);
        event_.reset(CreateEventW(nullptr, TRUE, FALSE, name_.c_str()));
    }
    ~NamedGate() { Open(); }
    NamedGate(const NamedGate&) = delete;
    NamedGate& operator=(const NamedGate&) = delete;

    bool Made() const { return static_cast<bool>(event_); }
    const std::wstring& Name() const { return name_; }
    void Open() {
        if (event_) SetEvent(event_.get());
    }

private:
    std::wstring name_;
    Tarnu::UniqueHandle event_;
};
