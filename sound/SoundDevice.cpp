/*
 * Opens the DirectSound device into a global in two steps, creation and then the cooperative
 * level, and turns a failure of either into one message box and a 0 return.
 */
#include "SoundDevice.h"

#include <cstdio>

LPDIRECTSOUND g_soundDevice = nullptr;

int SoundErrorBox(LPCSTR message) {
    char text[80];
    // Text past 79 characters is cut to leave room for the terminator; a percent sign in message
    // prints as itself.
    std::snprintf(text, sizeof text, "%s", message ? message : "");
    MessageBoxA(GetActiveWindow(), text, "DirectSound Error", MB_OK);
    return 0;
}

namespace {

LPCSTR CooperativeLevelMessage(HRESULT result) {
    switch (result) {
    case DSERR_ALLOCATED:
        return "SetCooperativeLevel - Allocation failed";
    case DSERR_UNSUPPORTED:
        return "SetCooperativeLevel Unsupported";
    case DSERR_INVALIDPARAM:
        return "SetCooperativeLevel Invalid Parameter";
    case DSERR_UNINITIALIZED:
        return "SetCooperativeLevel Uninitialized";
    default:
        return "SetCooperativeLevel Unknown error";
    }
}

}  // namespace

int SoundDeviceOpen(HWND window) {
    // A create that claims success without a device is a failure too.
    if (DirectSoundCreate(nullptr, &g_soundDevice, nullptr) != DS_OK || !g_soundDevice)
        return SoundErrorBox("DirectSoundCreate FAILED");
    const HRESULT result = g_soundDevice->SetCooperativeLevel(window, DSSCL_EXCLUSIVE);
    // g_soundDevice is already set here, so the return value, not a non-null pointer, tells
    // whether opening succeeded.
    if (result != DS_OK) return SoundErrorBox(CooperativeLevelMessage(result));
    return 1;
}
