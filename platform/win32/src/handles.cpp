/*
 * Keeps the process-wide set of window handles that have been registered and not yet unregistered,
 * which IsWindow consults; one mutex guards every access to it, so calls may come from different
 * threads.
 */
#include "win32_handles.h"

#include <mutex>
#include <unordered_set>

namespace {
std::mutex g_mutex;
std::unordered_set<HWND>& LiveWindows() {
    static std::unordered_set<HWND> windows;
    return windows;
}
}  // namespace

namespace win32 {
void RegisterWindowHandle(HWND window) {
    std::lock_guard lock(g_mutex);
    LiveWindows().insert(window);
}
void UnregisterWindowHandle(HWND window) {
    std::lock_guard lock(g_mutex);
    LiveWindows().erase(window);
}
}  // namespace win32

BOOL IsWindow(HWND window) {
    if (window == nullptr) return FALSE;
    std::lock_guard lock(g_mutex);
    return LiveWindows().count(window) ? TRUE : FALSE;
}
