// Which window handles are alive. The window layer registers every window it
// makes; IsWindow answers from here, so parts of the platform that only need
// to check a handle (the sound device) do not depend on the window layer.
#ifndef QV_WIN32_HANDLES_H
#define QV_WIN32_HANDLES_H

#include "windows.h"

namespace win32 {
void RegisterWindowHandle(HWND window);
void UnregisterWindowHandle(HWND window);
}  // namespace win32

#endif
