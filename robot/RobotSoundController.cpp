// The robot's noise channel (looping, left) and voice channel (once, right).
#include "RobotSoundController.h"

#include "SoundDevice.h"

#include <cstring>

SoundClip* g_voiceClip = nullptr;
SoundClip* g_noiseClip = nullptr;

// The voice clip that the channel itself owns: one the controller made for
// the action that put it there, or a slot's clip whose slot has since been
// loaded anew. Null while the channel holds nothing or a clip still in its
// slot. Only an owned clip is released when the channel drops it; a clip
// still in its slot stays with it.
static SoundClip* s_voiceClipOwned = nullptr;

CRobotSoundController::CRobotSoundController() {
    m_noiseOn = FALSE;
    m_initialised = FALSE;
    Initialize();
}

// Leaves every sound and clip as it is: the program ends with the console.
CRobotSoundController::~CRobotSoundController() = default;

void CRobotSoundController::Initialize() {
    if (m_initialised) return;
    StopVoice();
    const BOOL noiseWasOn = IsNoiseOn();
    if (noiseWasOn) SetNoise(FALSE);
    m_voicePan = DSBPAN_RIGHT;
    m_noisePan = DSBPAN_LEFT;
    SetNoise(noiseWasOn);
    m_initialised = TRUE;
}

BOOL CRobotSoundController::OpenDevice(HWND window) {
    return SoundDeviceOpen(window);
}

void CRobotSoundController::SetNoise(BOOL on) {
    if (on) {
        StartNoise(SoundClipCreate(g_soundDevice, "robotnoise", 1));
    } else {
        SoundClipStop(g_noiseClip);
        m_noiseOn = FALSE;
    }
}

void CRobotSoundController::StartNoise(SoundClip* clip) {
    SoundClip* const previous = g_noiseClip;
    g_noiseClip = clip;
    // While the noise is off its last clip has been stopped and nothing
    // else refers to it. A clip that may still loop is left alone.
    if (!m_noiseOn) SoundClipDestroy(previous);
    SoundClipPlay(g_noiseClip, DSBPLAY_LOOPING, m_noisePan);
    m_noiseOn = TRUE;
}

BOOL CRobotSoundController::IsNoiseOn() const {
    return m_noiseOn;
}

void CRobotSoundController::StopVoice() {
    SoundClipStop(g_voiceClip);
}

void CRobotSoundController::PowerUp() {
    // The noise's clip (a copy of the whole recording) is made before the
    // voice stops, as the voice's is in PlugPP: the voice's stop and the
    // noise's start then reach the output together, not a clip's making
    // apart.
    SoundClip* const noise = SoundClipCreate(g_soundDevice, "robotnoise", 1);
    StopVoice();
    StartNoise(noise);
}

void CRobotSoundController::PullPP() {
    StopVoice();
    // The voice's clip is made (a copy of the whole recording) and put on the
    // channel before the noise changes, so that the noise's change and the
    // voice's start are a few steps apart: a render that fell between them
    // would part the two by a period, or by a burst of them where the output
    // renders in bursts.
    SetVoiceClip(SoundClipCreate(g_soundDevice, "ahhh", 1), true);
    SetNoise(FALSE);
    SoundClipPlay(g_voiceClip, 0, m_voicePan);
}

void CRobotSoundController::PlugPP() {
    StopVoice();
    // As in PullPP: the voice's clip first, so that the two start together.
    SetVoiceClip(SoundClipCreate(g_soundDevice, "whereami", 1), true);
    SetNoise(TRUE);
    SoundClipPlay(g_voiceClip, 0, m_voicePan);
}

void CRobotSoundController::PlayFile(CString name) {
    StopVoice();
    PlayFileClip(ClipFromFile(name));
}

void CRobotSoundController::PlayFileClip(SoundClip* clip) {
    SetVoiceClip(clip, true);
    SoundClipPlay(g_voiceClip, 0, m_voicePan);
}

SoundClip* CRobotSoundController::ClipFromFile(const CString& name) {
    // The working copy of the name. A name that does not fit is refused, not
    // cut short: a shortened name could open a file other than the one asked for.
    char path[1024];
    const std::size_t length = static_cast<std::size_t>(name.GetLength());
    if (length >= sizeof path) return nullptr;
    std::memcpy(path, name.GetString(), length + 1);
    return SoundClipCreateFromFile(g_soundDevice, path, 1);
}

SoundClip* CRobotSoundController::ClipFromPath(const CString& path, const std::atomic<bool>* cancelled) {
    return SoundClipCreateFromFile(g_soundDevice, path.GetString(), 1, cancelled);
}

void CRobotSoundController::SetVoiceClip(SoundClip* clip, bool madeHere) {
    // The channel was stopped by the caller, so the clip it owned is silent.
    if (g_voiceClip != nullptr && g_voiceClip == s_voiceClipOwned && g_voiceClip != clip) SoundClipDestroy(g_voiceClip);
    g_voiceClip = clip;
    s_voiceClipOwned = madeHere ? clip : nullptr;
}

void CRobotSoundController::DropSlotClip(SoundClip* clip) {
    if (!clip) return;
    // On the voice channel it may still be sounding: the channel keeps it
    // until it drops it, stopped. Elsewhere nothing can play it any more
    // (the channel stopped it when it moved on).
    if (clip == g_voiceClip)
        s_voiceClipOwned = clip;
    else
        SoundClipDestroy(clip);
}
