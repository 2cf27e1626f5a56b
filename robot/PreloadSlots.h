// The process-wide table of preload slots, numbered 1 to 100.
#ifndef QV_PRELOAD_SLOTS_H
#define QV_PRELOAD_SLOTS_H

#include "SoundClip.h"
#include "afxstr.h"

constexpr int kPreloadSlotCount = 100;

// The slots of the console's three pairs of preload buttons, in the buttons' order: the third
// pair uses slot 10.
constexpr int kConsolePreloadSlots[] = {1, 2, 10};

// Slot n is entry n - 1.
extern SoundClip* g_preloadClips[kPreloadSlotCount];

// The file each slot's clip was read from, as its load named it; empty while
// the slot is empty. Shown to the console's other surfaces.
extern CString g_preloadFileNames[kPreloadSlotCount];

#endif
