// DirectSound buffers made from wave images and embedded "WAV" recordings.
#ifndef QV_SOUND_BUFFER_H
#define QV_SOUND_BUFFER_H

#include "dsound.h"

#include <atomic>

// The bytes of the "WAV" resource name (any letter case) in module (null:
// the executable), used in place; *size receives their count. Null if none.
const BYTE* WaveResourceLock(HMODULE module, LPCSTR name, DWORD* size);

// Copies size bytes of data into buffer from its start. 1 when copied.
int SoundBufferFill(LPDIRECTSOUNDBUFFER buffer, const BYTE* data, DWORD size);

// A new, filled, stopped buffer holding the sound; null on failure.
LPDIRECTSOUNDBUFFER SoundBufferFromResource(LPDIRECTSOUND device, LPCSTR name);
LPDIRECTSOUNDBUFFER SoundBufferFromImage(LPDIRECTSOUND device, const BYTE* image, DWORD imageSize);
// The same, giving up (null, the buffer released) soon after *cancelled
// becomes true; a null flag never does.
LPDIRECTSOUNDBUFFER SoundBufferFromImage(LPDIRECTSOUND device, const BYTE* image, DWORD imageSize,
                                         const std::atomic<bool>* cancelled);

#endif
