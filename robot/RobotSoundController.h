// The robot's two sound channels: the looping noise (left) and the voice (right).
#ifndef QV_ROBOT_SOUND_CONTROLLER_H
#define QV_ROBOT_SOUND_CONTROLLER_H

#include "SoundClip.h"
#include "afxstr.h"

#include <atomic>

extern SoundClip* g_voiceClip;
extern SoundClip* g_noiseClip;

class CRobotSoundController {
public:
    CRobotSoundController();
    ~CRobotSoundController();

    void Initialize();
    BOOL OpenDevice(HWND window);
    void SetNoise(BOOL on);
    BOOL IsNoiseOn() const;
    void StopVoice();
    void PowerUp();
    void PullPP();
    void PlugPP();
    void PlayFile(CString name);
    void Preload(int slot, CString name);
    void PlayPreload(int slot);

    // PlayFile once its clip is made (the voice already stopped): the clip
    // goes on the voice channel and plays.
    void PlayFileClip(SoundClip* clip);
    // Preload once its clip is made from the named file: the slot takes it.
    void PreloadClip(int slot, CString name, SoundClip* clip);
    // A clip of one buffer made from the file at path, on any thread; null
    // when none can be made or once *cancelled becomes true.
    static SoundClip* ClipFromPath(const CString& path, const std::atomic<bool>* cancelled);

private:
    // A clip of one buffer made from the named file, or null for a name too
    // long for the working buffer.
    static SoundClip* ClipFromFile(const CString& name);
    // Puts clip on the (just stopped) voice channel; madeHere: made for this action.
    static void SetVoiceClip(SoundClip* clip, bool madeHere);
    // Releases the clip a slot no longer holds once nothing can play it.
    static void DropSlotClip(SoundClip* clip);
    // Starts the noise channel looping on clip, a new clip of the noise.
    void StartNoise(SoundClip* clip);

    BOOL m_initialised;
    BOOL m_noiseOn;
    LONG m_voicePan;
    LONG m_noisePan;
};

#endif
