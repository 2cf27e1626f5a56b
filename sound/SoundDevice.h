// The program's one sound device, opened on the main window.
#ifndef QV_SOUND_DEVICE_H
#define QV_SOUND_DEVICE_H

#include "dsound.h"

extern LPDIRECTSOUND g_soundDevice;

// Shows message in the "DirectSound Error" box; returns 0 so callers can
// report and fail in one step.
int SoundErrorBox(LPCSTR message);

// Creates the device and binds it to window at the exclusive level.
// 1 on success; 0 after a failure, which has been shown.
int SoundDeviceOpen(HWND window);

#endif
