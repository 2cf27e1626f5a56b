// Test hooks of the window layer, for tests of code built on it.
#ifndef QV_AFXTESTING_H
#define QV_AFXTESTING_H

#include "windows.h"

#include <functional>

namespace qv::testing {
// Replaces the message box; null restores the real one.
using MessageBoxHook = std::function<int(HWND owner, const char* text, const char* caption, UINT type)>;
void SetMessageBoxHook(MessageBoxHook hook);
// Dialogs made from now on draw their own title bar, as they do on Wayland.
void SetOwnTitleBar(bool own);
}  // namespace qv::testing

#endif
