// The robot's two sound channels: the looping noise (left) and the voice (right).
#ifndef QV_ROBOT_SOUND_CONTROLLER_H
#define QV_ROBOT_SOUND_CONTROLLER_H

#include "SoundClip.h"
#include "afxstr.h"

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

private:
    BOOL m_initialised;
    BOOL m_noiseOn;
    LONG m_voicePan;
    LONG m_noisePan;
};

#endif
