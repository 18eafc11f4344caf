#include "audio/sound_system.h"

namespace hushwave::audio {

// WASAPI has no server instance to compare: the audio library's backend is always started afresh.
std::optional<SoundSystemView> query_sound_system() { return std::nullopt; }

}  // namespace hushwave::audio
