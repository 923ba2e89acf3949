// The test clean-ups that remove VAVOZIRIZO stop it first.
#pragma once

#include "common/WaitUntil.h"

#include <windows.h>

// Asks the service to stop and waits until it has, up to a minute against a hang: deleted while
// it still runs, it would linger, and the next run could not register it.
inline void StopServiceAndWait(SC_HANDLE service) {
    SERVICE_STATUS status{};
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    WaitUntil([&] { return !QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED; },
              60'000);
}
