// The window toolkit: everything a program needs to build its windows.
#pragma once

#include "window-toolkit/Controls.h"
#include "window-toolkit/Drawing.h"
#include "window-toolkit/HandlerList.h"
#include "window-toolkit/NativeMethods.h"
#include "window-toolkit/QuollWindow.h"
#include "window-toolkit/Records.h"
