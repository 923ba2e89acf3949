// A bounded poll for what the system gives no event to wait on (a service's state, a window of
// another process). Choose the bound against a hang only, well above what a loaded machine
// takes, so that it never decides a verdict by itself.
#pragma once

#include <windows.h>

// Polls until the predicate holds or the bound passes; true when it held.
template <class Pred>
bool WaitUntil(Pred pred, DWORD boundMs) {
    ULONGLONG began = GetTickCount64();
    for (;;) {
        if (pred()) return true;
        if (GetTickCount64() - began > boundMs) return false;
        Sleep(100);
    }
}
