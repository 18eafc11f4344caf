#pragma once
// What the virtual cable consists of, and the configuration files that make it permanent: plain
// text and file edits, without a sound server, so they can be checked on their own.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace hushwave::cable {

// The output the program plays into: a null sink described "CABLE Input".
inline constexpr std::string_view SINK_NAME = "hushwave_cable";
inline constexpr std::string_view SINK_DESCRIPTION = "CABLE Input";
// The microphone meeting programs pick: a source that hears the sink's monitor.
inline constexpr std::string_view SOURCE_NAME = "hushwave_mic";
inline constexpr std::string_view SOURCE_DESCRIPTION = "Hushwave Microphone";
// Property set on both devices: what carries it was created by this command and may be removed.
inline constexpr std::string_view MARK_PROPERTY = "hushwave.cable";

// Name and argument of one module to load into the server.
struct ModuleLoad {
    std::string name;
    std::string argument;
};

// The sink, then the source on its monitor (the source needs the sink to exist).
ModuleLoad sink_module();
ModuleLoad source_module();

// Which server runs, as its own name tells ("PulseAudio (on PipeWire 0.3.65)" for PipeWire's
// pulse server, "pulseaudio" for PulseAudio).
enum class Server { PulseAudio, PipeWire };
Server server_kind(std::string_view server_name);

// The user's configuration directories of the two servers. PulseAudio reads $PULSE_CONFIG_PATH,
// else ~/.config/pulse (it ignores $XDG_CONFIG_HOME); PipeWire reads $XDG_CONFIG_HOME/pipewire,
// else ~/.config/pipewire. Empty when neither variable it depends on is set.
struct ConfigDirs {
    std::filesystem::path pulse;
    std::filesystem::path pipewire;
};
ConfigDirs user_config_dirs();

// Where the permanent configuration lives for `server`.
struct PersistPaths {
    std::filesystem::path drop_in;       // the file that loads the cable when the server starts
    std::filesystem::path include_from;  // PulseAudio only: the user's default.pa that includes it
};
PersistPaths persist_paths(Server server, const ConfigDirs& dirs);

// The text of the drop-in file for `server`.
std::string drop_in_text(Server server);

// PulseAudio reads ~/.config/pulse/default.pa instead of the system's when it exists, so the
// drop-in is included from there: a default.pa created here includes the system's first. These two edit
// the text of default.pa (empty when absent); `remove_include` returns an empty text when nothing
// but what `add_include` wrote is left (the file was ours and can be deleted).
std::string add_include(std::string_view default_pa, const std::filesystem::path& drop_in);
std::string remove_include(std::string_view default_pa, const std::filesystem::path& drop_in);

// Writes or removes the permanent configuration; each returns what it changed, one line per file.
std::expected<std::string, std::string> persist(Server server, const ConfigDirs& dirs);
std::expected<std::string, std::string> unpersist(const ConfigDirs& dirs);

// True when a permanent configuration for either server exists.
bool is_persisted(const ConfigDirs& dirs);

}  // namespace hushwave::cable
