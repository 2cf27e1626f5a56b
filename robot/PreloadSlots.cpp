// Preload slots: wave files read ahead of time, fired later on the voice channel.
#include "PreloadSlots.h"

#include "RobotSoundController.h"

SoundClip* g_preloadClips[kPreloadSlotCount] = {};
CString g_preloadFileNames[kPreloadSlotCount];

static bool IsPreloadSlot(int slot) {
    return slot >= 1 && slot <= kPreloadSlotCount;
}

void CRobotSoundController::Preload(int slot, CString name) {
    if (!IsPreloadSlot(slot)) return;
    PreloadClip(slot, name, ClipFromFile(name));
}

void CRobotSoundController::PreloadClip(int slot, CString name, SoundClip* clip) {
    if (!IsPreloadSlot(slot)) {
        SoundClipDestroy(clip);
        return;
    }
    SoundClip* const previous = g_preloadClips[slot - 1];
    g_preloadClips[slot - 1] = clip;
    g_preloadFileNames[slot - 1] = g_preloadClips[slot - 1] != nullptr ? name : CString();
    // The clip it held goes once nothing can play it: at once, or, while the
    // voice channel holds it (it may be sounding), when the channel drops it.
    DropSlotClip(previous);
}

void CRobotSoundController::PlayPreload(int slot) {
    StopVoice();
    if (!IsPreloadSlot(slot)) return;
    SetVoiceClip(g_preloadClips[slot - 1], false);
    SoundClipPlay(g_voiceClip, 0, m_voicePan);
}
