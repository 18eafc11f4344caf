#pragma once
// The sound system asked directly, beside the audio library: which server instance runs and which
// devices it has. The audio library's device list is kept current by a watcher thread of its own;
// this view tells whether that list can be trusted (see reset_audio_backend). One interface; the
// system-specific part lives in sound_system_linux.cpp or sound_system_win32.cpp, chosen by CMake.
#include <optional>
#include <string>
#include <vector>

namespace hushwave::audio {

struct SoundSystemView {
    std::string instance;              // differs for every start of the sound server
    std::vector<std::string> outputs;  // device descriptions, the names the audio library lists
    std::vector<std::string> inputs;   // capture devices, monitors of outputs left out as the library does
};

// The running sound server's view, or nothing when it cannot be reached or the system offers no
// such view (Windows). Blocks for a round trip to the server (a few milliseconds): GUI thread only.
std::optional<SoundSystemView> query_sound_system();

}  // namespace hushwave::audio
