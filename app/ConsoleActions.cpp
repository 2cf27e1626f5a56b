// The console's buttons as its other surfaces name them, and what those
// surfaces show besides: the files in the three preload slots.
#include "PreloadSlots.h"
#include "resource.h"
#include "surface.h"

#include <string>
#include <vector>

namespace {

const qv::surface::Action kConsoleActions[] = {
    {"power-up", IDC_POWER_UP, "Starts the robot's running noise on the left channel"},
    {"power-off", IDC_POWER_OFF, "Stops the robot's noise and its voice"},
    {"pull-pp", IDC_PULL_PP, "Unplugs the robot: the noise stops and it sighs on the right channel"},
    {"plug-pp", IDC_PLUG_PP, "Plugs the robot in: the noise starts and it asks where it is"},
    {"play-wav-file", IDC_PLAY_WAV_FILE, "Asks for a WAV file and plays it once on the right channel"},
    {"preload-1", IDC_PRELOAD1, "Asks for a WAV file and loads it into slot 1", 0, true},
    {"preload-2", IDC_PRELOAD2, "Asks for a WAV file and loads it into slot 2", 1, true},
    {"preload-3", IDC_PRELOAD3, "Asks for a WAV file and loads it into slot 3", 2, true},
    {"play-preload-1", IDC_PLAY_PRELOAD1, "Plays the file in slot 1 on the right channel", 0},
    {"play-preload-2", IDC_PLAY_PRELOAD2, "Plays the file in slot 2 on the right channel", 1},
    {"play-preload-3", IDC_PLAY_PRELOAD3, "Plays the file in slot 3 on the right channel", 2},
    {"exit", IDCANCEL, "Ends the console"},
};

// Each slot's file by its name alone, without the folder.
std::vector<std::string> SlotFileNames() {
    std::vector<std::string> names;
    for (int slot : kConsolePreloadSlots) {
        const std::string& file = g_preloadFileNames[slot - 1].str();
        const std::size_t slash = file.rfind('/');
        names.push_back(slash == std::string::npos ? file : file.substr(slash + 1));
    }
    return names;
}

const qv::surface::Table kConsoleTable{"quorvel", kConsoleActions, std::size(kConsoleActions), &SlotFileNames};

// Registered while the program's statics are made, before the application starts.
[[maybe_unused]] const bool kRegistered = (qv::surface::Register(kConsoleTable), true);

}  // namespace
