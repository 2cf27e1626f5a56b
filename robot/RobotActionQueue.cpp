#include "RobotActionQueue.h"

#include <climits>
#include <string>
#include <utility>

#include <unistd.h>

namespace {

// The longest name the controller's working buffer takes.
constexpr int kMaxName = 1023;

bool IsPreloadSlot(int slot) {
    return slot >= 1 && slot <= kPreloadSlotCount;
}

// The file the name means now: the prompt left the current directory at its
// folder, and a later prompt may move it before this file is read.
CString PathAtClick(const CString& name) {
    if (name.GetLength() > kMaxName) return CString();  // refused, as the controller refuses it
    const std::string& text = name.str();
    if (text.empty() || text.front() == '/') return name;
    char folder[PATH_MAX];
    if (!getcwd(folder, sizeof folder)) return name;
    std::string path(folder);
    if (path.back() != '/') path += '/';
    return CString((path + text).c_str());
}

}  // namespace

CRobotActionQueue::CRobotActionQueue(CRobotSoundController& controller, FileLoader loader)
    : m_controller(controller), m_loader(std::move(loader)) {
    if (!m_loader) {
        m_loader = [](const CString& path, const std::atomic<bool>& cancelled) {
            return CRobotSoundController::ClipFromPath(path, &cancelled);
        };
    }
}

CRobotActionQueue::~CRobotActionQueue() {
    m_cancelled = true;
    {
        std::lock_guard lock(m_mutex);
        m_wake = nullptr;
    }
    if (m_thread.joinable()) m_thread.join();
    // A clip that was made but never given to anyone.
    SoundClipDestroy(m_loaded);
    for (Entry& entry : m_entries) SoundClipDestroy(entry.clip);
}

void CRobotActionQueue::SetWake(std::function<void()> wake) {
    std::lock_guard lock(m_mutex);
    m_wake = std::move(wake);
}

void CRobotActionQueue::PowerUp() {
    QueueAction(0, [this] { m_controller.PowerUp(); });
}

void CRobotActionQueue::PowerOff() {
    QueueAction(0, [this] {
        m_controller.StopVoice();
        m_controller.SetNoise(FALSE);
    });
}

void CRobotActionQueue::PullPP() {
    QueueAction(0, [this] { m_controller.PullPP(); });
}

void CRobotActionQueue::PlugPP() {
    QueueAction(0, [this] { m_controller.PlugPP(); });
}

void CRobotActionQueue::PlayFile(const CString& name) {
    // The voice stops before the file is read, as it does when the read takes no time.
    QueueLoad(
        true, 0, name, [this] { m_controller.StopVoice(); },
        [this](SoundClip* clip) { m_controller.PlayFileClip(clip); });
}

void CRobotActionQueue::Preload(int slot, const CString& name) {
    if (!IsPreloadSlot(slot)) return;  // the name is dropped and nothing is read
    QueueLoad(false, slot, name, nullptr,
              [this, slot, name](SoundClip* clip) { m_controller.PreloadClip(slot, name, clip); });
}

void CRobotActionQueue::PlayPreload(int slot) {
    QueueAction(IsPreloadSlot(slot) ? slot : 0, [this, slot] { m_controller.PlayPreload(slot); });
}

void CRobotActionQueue::QueueAction(int slot, std::function<void()> run) {
    Entry entry;
    entry.channels = true;  // every action but a load touches the voice channel
    entry.slot = slot;
    entry.run = std::move(run);
    Queue(std::move(entry));
}

void CRobotActionQueue::Queue(Entry entry) {
    m_entries.push_back(std::move(entry));
    Pump();
}

void CRobotActionQueue::QueueLoad(bool channels, int slot, const CString& name, std::function<void()> before,
                                  std::function<void(SoundClip*)> apply) {
    Entry entry;
    entry.channels = channels;
    entry.slot = slot;
    entry.run = std::move(before);
    entry.load = LoadState::Waiting;
    entry.path = PathAtClick(name);
    entry.apply = std::move(apply);
    Queue(std::move(entry));
}

void CRobotActionQueue::Resume() {
    TakeEndedLoad();
    Pump();
}

void CRobotActionQueue::TakeEndedLoad() {
    SoundClip* clip = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (!m_loadEnded) return;
        m_loadEnded = false;
        clip = m_loaded;
        m_loaded = nullptr;
    }
    m_thread.join();
    for (Entry& entry : m_entries) {
        if (entry.load == LoadState::Loading) {
            entry.load = LoadState::Loaded;
            entry.clip = clip;
            return;
        }
    }
    SoundClipDestroy(clip);  // not reached: the loading entry waits for its clip
}

// Runs, in order, every entry that nothing earlier and unfinished holds up,
// and starts the next load when none runs. An entry that cannot run yet holds
// up whatever comes after it and touches what it touches.
void CRobotActionQueue::Pump() {
    if (m_pumping) return;
    m_pumping = true;
    for (bool progressed = true; progressed;) {
        progressed = false;
        bool channelsHeld = false;
        std::bitset<kPreloadSlotCount + 1> slotsHeld;
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
            Entry& entry = *it;
            const bool free = !(entry.channels && channelsHeld) && !(entry.slot != 0 && slotsHeld[entry.slot]);
            if (free && entry.load == LoadState::None) {
                std::function<void()> run = std::move(entry.run);
                m_entries.erase(it);
                run();
                progressed = true;
                break;
            }
            if (free && entry.load == LoadState::Loaded) {
                std::function<void(SoundClip*)> apply = std::move(entry.apply);
                SoundClip* const clip = entry.clip;
                m_entries.erase(it);
                apply(clip);
                progressed = true;
                break;
            }
            if (free && entry.load == LoadState::Waiting && !m_thread.joinable()) {
                if (entry.run) std::exchange(entry.run, nullptr)();
                StartLoad(entry);
            }
            channelsHeld = channelsHeld || entry.channels;
            if (entry.slot != 0) slotsHeld[entry.slot] = true;
        }
    }
    m_pumping = false;
}

void CRobotActionQueue::StartLoad(Entry& entry) {
    entry.load = LoadState::Loading;
    m_thread = std::thread([this, path = entry.path] {
        SoundClip* const clip = m_loader(path, m_cancelled);
        // Under the lock, so that no wake comes once the destructor has begun.
        std::lock_guard lock(m_mutex);
        m_loaded = clip;
        m_loadEnded = true;
        if (m_wake) m_wake();
    });
}
