// A mutex that lends its waiter's priority to its holder.
#ifndef QV_DSOUND_PI_MUTEX_H
#define QV_DSOUND_PI_MUTEX_H

#include <pthread.h>

namespace qv::dsound {

// The render thread runs in real time and takes the mixer's lock for every
// period; the callers' threads take it for short steps. Should such a thread
// be preempted while it holds the lock (a busy machine), a plain mutex would
// leave the render waiting for as long as that thread waits for a CPU. With
// priority inheritance the holder runs at the render's priority until it
// lets go, so the render waits for the step itself and no longer.
class PiMutex {
public:
    PiMutex() {
        pthread_mutexattr_t attributes;
        pthread_mutexattr_init(&attributes);
        // Where the system cannot, this stays a plain mutex.
        pthread_mutexattr_setprotocol(&attributes, PTHREAD_PRIO_INHERIT);
        pthread_mutex_init(&mutex_, &attributes);
        pthread_mutexattr_destroy(&attributes);
    }
    ~PiMutex() { pthread_mutex_destroy(&mutex_); }
    PiMutex(const PiMutex&) = delete;
    PiMutex& operator=(const PiMutex&) = delete;

    void lock() noexcept { pthread_mutex_lock(&mutex_); }
    bool try_lock() noexcept { return pthread_mutex_trylock(&mutex_) == 0; }
    void unlock() noexcept { pthread_mutex_unlock(&mutex_); }

private:
    pthread_mutex_t mutex_;
};

}  // namespace qv::dsound

#endif
