// Opens the sound device, says so, and waits to be ended by a signal.
#include "dsound.h"

#include <cstdio>
#include <unistd.h>

int main() {
    LPDIRECTSOUND device = nullptr;
    if (DirectSoundCreate(nullptr, &device, nullptr) != DS_OK) return 2;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    // A signal that is caught instead of ending the process returns from
    // pause; keep waiting, so only an unhandled signal ends it.
    for (;;) pause();
}
