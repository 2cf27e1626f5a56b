/* Preloaded into the program by one of e2e_wayland's tests: Qt's Wayland event threads wake
 * 50 ms late from every wait on a condition variable, as on a machine that gives them no CPU for
 * a while. The program's exit must not depend on when they run.
 *
 * It wraps pthread_cond_wait. The wait itself is the real one; after it, on a thread Qt named
 * WaylandEventThread (the kernel keeps 15 characters of a name), the mutex the wait took is let
 * go for the delay and taken again, so that the other threads run on meanwhile. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

typedef int (*CondWait)(pthread_cond_t*, pthread_mutex_t*);

int pthread_cond_wait(pthread_cond_t* cond, pthread_mutex_t* mutex) {
    static CondWait real;
    if (real == NULL) real = (CondWait)dlvsym(RTLD_NEXT, "pthread_cond_wait", "GLIBC_2.3.2");
    if (real == NULL) real = (CondWait)dlsym(RTLD_NEXT, "pthread_cond_wait");
    const int result = real(cond, mutex);
    char name[16] = "";
    if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && strcmp(name, "WaylandEventThr") == 0) {
        const struct timespec delay = {0, 50 * 1000 * 1000};
        pthread_mutex_unlock(mutex);
        nanosleep(&delay, NULL);
        pthread_mutex_lock(mutex);
    }
    return result;
}
