// A sound ready to play: one wave image's samples and the buffers that play them.
#ifndef QV_SOUND_CLIP_H
#define QV_SOUND_CLIP_H

#include "dsound.h"

#include <atomic>

struct SoundClip {
    const BYTE* data;                // the "data" body inside the image; null when none
    DWORD dataSize;                  // bytes of sample data; 0 when none
    INT bufferCount;                 // number of buffer places, at least 1
    INT currentBuffer;               // place where the next pick starts
    const WAVEFORMATEX* format;      // the "fmt " body inside the image; null when none
    BYTE* fileImage;                 // the file read whole, owned by the clip; null for resources
    LPDIRECTSOUNDBUFFER buffers[1];  // bufferCount places, allocated with the record
};

SoundClip* SoundClipCreate(LPDIRECTSOUND device, LPCSTR name, int count);
SoundClip* SoundClipCreateFromFile(LPDIRECTSOUND device, LPCSTR path, int count);
// The same, for a thread of its own: it gives up, holding nothing and giving
// null, soon after *cancelled becomes true (a null flag never does).
SoundClip* SoundClipCreateFromFile(LPDIRECTSOUND device, LPCSTR path, int count, const std::atomic<bool>* cancelled);
void SoundClipDestroy(SoundClip* clip);
LPDIRECTSOUNDBUFFER SoundClipGetFreeBuffer(SoundClip* clip);
void SoundClipPlay(SoundClip* clip, DWORD flags, LONG pan);
bool SoundClipStop(SoundClip* clip);

#endif
