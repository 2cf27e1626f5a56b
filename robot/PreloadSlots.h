// The process-wide table of preload slots, numbered 1 to 100.
#ifndef QV_PRELOAD_SLOTS_H
#define QV_PRELOAD_SLOTS_H

#include "SoundClip.h"

constexpr int kPreloadSlotCount = 100;

// Slot n is entry n - 1.
extern SoundClip* g_preloadClips[kPreloadSlotCount];

#endif
