// The console's robot actions in the order they were clicked, with the wave
// files that Play wav file and the PreLoad buttons need read off the
// dialog's thread.
#ifndef QV_ROBOT_ACTION_QUEUE_H
#define QV_ROBOT_ACTION_QUEUE_H

#include "PreloadSlots.h"
#include "RobotSoundController.h"

#include <atomic>
#include <bitset>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

// Every action takes the effect it would have if each file were read in no
// time: an action waits only for earlier ones that touch what it touches
// (the two channels, or a slot), and then runs in click order. A file is
// read while the dialog goes on; one file at a time, so that no more than
// one file image is being made at once.
//
// The owner calls every member on its own thread. The loading thread only
// reads the file and makes its clip, then calls the wake function; the owner
// answers that with Resume, on its own thread.
class CRobotActionQueue {
public:
    // Makes a clip of one buffer from the file at path (the loading thread);
    // null when none can be made, or soon after cancelled becomes true.
    using FileLoader = std::function<SoundClip*(const CString& path, const std::atomic<bool>& cancelled)>;

    explicit CRobotActionQueue(CRobotSoundController& controller, FileLoader loader = {});
    // Gives up a load that is running and waits for its thread, which stops
    // within one step of its read or copy. What still waits is dropped.
    ~CRobotActionQueue();
    CRobotActionQueue(const CRobotActionQueue&) = delete;
    CRobotActionQueue& operator=(const CRobotActionQueue&) = delete;

    // Called on the loading thread when a load has ended.
    void SetWake(std::function<void()> wake);

    void PowerUp();
    // What the console's Power Off does: the voice stops, then the noise.
    void PowerOff();
    void PullPP();
    void PlugPP();
    // name: as the prompt gave it, looked up in the current directory now.
    void PlayFile(const CString& name);
    void Preload(int slot, const CString& name);
    void PlayPreload(int slot);

    // Carries out what an ended load lets run.
    void Resume();
    // Nothing waits and nothing is read.
    bool Idle() const { return m_entries.empty(); }

private:
    enum class LoadState { None, Waiting, Loading, Loaded };

    struct Entry {
        bool channels = false;      // touches the noise or the voice channel
        int slot = 0;               // the preload slot it touches; 0 for none
        std::function<void()> run;  // the action; for a load, what comes before the read
        LoadState load = LoadState::None;
        CString path;                           // the file to read
        std::function<void(SoundClip*)> apply;  // what a load does with its clip
        SoundClip* clip = nullptr;
    };

    void Queue(Entry entry);
    void QueueAction(int slot, std::function<void()> run);
    void QueueLoad(bool channels, int slot, const CString& name, std::function<void()> before,
                   std::function<void(SoundClip*)> apply);
    void Pump();
    void StartLoad(Entry& entry);
    void TakeEndedLoad();

    CRobotSoundController& m_controller;
    FileLoader m_loader;
    std::list<Entry> m_entries;
    bool m_pumping = false;

    // Shared with the loading thread.
    std::thread m_thread;
    std::atomic<bool> m_cancelled{false};
    std::mutex m_mutex;
    std::function<void()> m_wake;
    bool m_loadEnded = false;
    SoundClip* m_loaded = nullptr;
};

#endif
