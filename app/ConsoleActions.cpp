// The console's buttons as its other surfaces name them, and what those
// surfaces show besides: the files in the three preload slots.
#include "PreloadSlots.h"
#include "resource.h"
#include "surface.h"

#include <string>
#include <vector>

namespace {

const qv::surface::Action kConsoleActions[] = {
    {"power-up", IDC_POWER_UP},
    {"power-off", IDC_POWER_OFF},
    {"pull-pp", IDC_PULL_PP},
    {"plug-pp", IDC_PLUG_PP},
    {"play-wav-file", IDC_PLAY_WAV_FILE},
    {"preload-1", IDC_PRELOAD1},
    {"preload-2", IDC_PRELOAD2},
    {"preload-3", IDC_PRELOAD3},
    {"play-preload-1", IDC_PLAY_PRELOAD1},
    {"play-preload-2", IDC_PLAY_PRELOAD2},
    {"play-preload-3", IDC_PLAY_PRELOAD3},
    {"exit", IDCANCEL},
};

// The slots the three pairs of buttons use.
constexpr int kConsoleSlots[] = {1, 2, 10};

// Each slot's file by its name alone, without the folder.
std::vector<std::string> SlotFileNames() {
    std::vector<std::string> names;
    for (int slot : kConsoleSlots) {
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
