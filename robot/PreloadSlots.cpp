// Preload slots: wave files read ahead of time, fired later on the voice channel.
#include "PreloadSlots.h"

#include "RobotSoundController.h"

SoundClip* g_preloadClips[kPreloadSlotCount] = {};

static bool IsPreloadSlot(int slot)
{
    return slot >= 1 && slot <= kPreloadSlotCount;
}

void CRobotSoundController::Preload(int slot, CString name)
{
    if (!IsPreloadSlot(slot))
        return;
    // The clip the slot held is kept: the voice channel may still be playing it.
    g_preloadClips[slot - 1] = ClipFromFile(name);
}

void CRobotSoundController::PlayPreload(int slot)
{
    StopVoice();
    if (!IsPreloadSlot(slot))
        return;
    SetVoiceClip(g_preloadClips[slot - 1], false);
    SoundClipPlay(g_voiceClip, 0, m_voicePan);
}
