/*
 * Builds the module arguments for the cable's sink and source, renders them as a start-up file for
 * either sound server, and installs or removes that file. The path runs from user_config_dirs()
 * through persist_paths() to persist() and unpersist(), which do the disk work with read_text()
 * and write_text(), while the text editing stays in functions that touch no files. Adding and
 * removing the include both rely on block() producing exactly the same text, as the block is found
 * by comparing it whole.
 */
#include "cable/cable_plan.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace hushwave::cable {
namespace {

namespace fs = std::filesystem;

// Part of what remove_include() searches for: after a change of wording, blocks already written to
// a user's file would no longer be found.
constexpr std::string_view BLOCK_BEGIN = "### hushwave-cable: begin (hushwave-cable remove takes this away)";
constexpr std::string_view BLOCK_END = "### hushwave-cable: end";
// A default.pa this command creates: the system's configuration, then the cable.
constexpr std::string_view CREATED_DEFAULT_PA = "### hushwave-cable created this file\n.include /etc/pulse/default.pa";

// Values go in double quotes, and the callers wrap the whole list in single quotes, so description
// and icon must contain neither kind. The sink gets device.description="CABLE Input"
// device.icon_name="audio-card" hushwave.cable="1".
std::string properties(std::string_view description, std::string_view icon) {
    return "device.description=\"" + std::string(description) + "\" device.icon_name=\"" + std::string(icon) +
           "\" " + std::string(MARK_PROPERTY) + "=\"1\"";
}

std::string block(const fs::path& drop_in) {
    // .nofail: a missing or broken drop-in must not keep the user's sound server from starting.
    return std::string(BLOCK_BEGIN) + "\n.nofail\n.include " + drop_in.string() + "\n.fail\n" + std::string(BLOCK_END) + "\n";
}

// Text of nothing but spaces, tabs and newlines gives "".
std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return "";
    const auto last = s.find_last_not_of(" \t\n");
    return std::string(s.substr(first, last - first + 1));
}

// A file that does not exist reads as empty text, not as an error, which is how add_include()
// learns that it has to start a new default.pa.
std::expected<std::string, std::string> read_text(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return std::string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::expected<void, std::string> write_text(const fs::path& path, std::string_view text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected("cannot create " + path.parent_path().string() + ": " + ec.message());
    // Written beside the target and renamed over it: a full disk never leaves half a file.
    const fs::path tmp = path.string() + ".hushwave-new";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        // Closed by hand so that the last buffered bytes are flushed before the check; the
        // destructor would hide a failure. A failed open also shows in that check, since the
        // stream stays in its failed state.
        out.close();
        if (!out) {
            fs::remove(tmp, ec);
            return std::unexpected("cannot write " + path.string());
        }
    }
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return std::unexpected("cannot write " + path.string() + ": " + ec.message());
    }
    return {};
}

}  // namespace

ModuleLoad sink_module() {
    return {"module-null-sink", "sink_name=" + std::string(SINK_NAME) +
                                    " format=float32le rate=48000 channels=2 sink_properties='" +
                                    properties(SINK_DESCRIPTION, "audio-card") + "'"};
}

// PulseAudio names a sink's monitor after the sink, so the master is "hushwave_cable.monitor". It
// must already exist when this module loads.
ModuleLoad source_module() {
    return {"module-remap-source", "source_name=" + std::string(SOURCE_NAME) + " master=" + std::string(SINK_NAME) +
                                       ".monitor format=float32le rate=48000 channels=2 source_properties='" +
                                       properties(SOURCE_DESCRIPTION, "audio-input-microphone") + "'"};
}

// Looks for PipeWire because its pulse server's name contains "PulseAudio" as well. Any other
// name, even an empty one, counts as PulseAudio.
Server server_kind(std::string_view server_name) {
    return server_name.find("PipeWire") != std::string_view::npos ? Server::PipeWire : Server::PulseAudio;
}

PersistPaths persist_paths(Server server, const ConfigDirs& dirs) {
    if (server == Server::PipeWire) {
        if (dirs.pipewire.empty()) return {};
        return {dirs.pipewire / "pipewire-pulse.conf.d/hushwave-cable.conf", {}};
    }
    if (dirs.pulse.empty()) return {};
    return {dirs.pulse / "hushwave-cable.pa", dirs.pulse / "default.pa"};
}

std::string drop_in_text(Server server) {
    // The array order is the load order in both formats: the source names the sink's monitor as
    // its master.
    const ModuleLoad modules[] = {sink_module(), source_module()};
    std::string text = "# The Hushwave cable: an output \"" + std::string(SINK_DESCRIPTION) + "\" and a microphone \"" +
                       std::string(SOURCE_DESCRIPTION) + "\" that hears it.\n# Written by hushwave-cable --persist; " +
                       "`hushwave-cable remove` deletes it.\n";
    if (server == Server::PulseAudio) {
        for (const auto& m : modules) text += "load-module " + m.name + " " + m.argument + "\n";
        return text;
    }
    text += "pulse.cmd = [\n";
    for (const auto& m : modules) {
        std::string args = m.name + " " + m.argument;
        std::string escaped;
        for (char c : args) {
            // The arguments sit inside a quoted string here, so quotes and backslashes need a
            // backslash: "audio-card" with its quotes becomes \"audio-card\". The PulseAudio
            // branch writes them unescaped.
            if (c == '"' || c == '\\') escaped += '\\';
            escaped += c;
        }
        text += "    { cmd = \"load-module\" args = \"" + escaped + "\" flags = [ \"nofail\" ] }\n";
    }
    text += "]\n";
    return text;
}

std::string add_include(std::string_view default_pa, const fs::path& drop_in) {
    const std::string b = block(drop_in);
    // Returning the text unchanged makes a repeated call harmless, and persist() takes equality as
    // a sign that nothing needs writing.
    if (default_pa.find(b) != std::string_view::npos) return std::string(default_pa);
    std::string text = default_pa.empty() ? std::string(CREATED_DEFAULT_PA) + "\n" : std::string(default_pa);
    // Without this, a last line lacking its newline would run into the block's first line.
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text + b;
}

std::string remove_include(std::string_view default_pa, const fs::path& drop_in) {
    std::string text(default_pa);
    const std::string b = block(drop_in);
    // Removes each copy of the block, not just the first. The drop-in's path is part of the block,
    // so one written for another directory does not match.
    for (auto at = text.find(b); at != std::string::npos; at = text.find(b)) text.erase(at, b.size());
    const std::string rest = trim(text);
    // The comparison uses trimmed text because add_include() puts a newline after the created
    // header. If the user added lines of their own, the text is returned with those lines and the
    // header intact.
    return rest.empty() || rest == CREATED_DEFAULT_PA ? std::string() : text;
}

std::expected<std::string, std::string> persist(Server server, const ConfigDirs& dirs) {
    const PersistPaths paths = persist_paths(server, dirs);
    if (paths.drop_in.empty()) return std::unexpected("no configuration directory: HOME is not set");
    // The drop-in is written before the include, so default.pa is not made to point at a file that
    // has yet to be created.
    if (auto written = write_text(paths.drop_in, drop_in_text(server)); !written) return std::unexpected(written.error());
    std::string changed = "wrote " + paths.drop_in.string() + "\n";
    if (!paths.include_from.empty()) {
        auto current = read_text(paths.include_from);
        if (!current) return std::unexpected(current.error());
        const std::string updated = add_include(*current, paths.drop_in);
        if (updated != *current) {
            if (auto written = write_text(paths.include_from, updated); !written) return std::unexpected(written.error());
            changed += "included it from " + paths.include_from.string() + "\n";
        }
    }
    return changed;
}

// Handles both servers whichever one is running, since the cable may have been made permanent
// under the other. For PulseAudio the include goes before the drop-in it names.
std::expected<std::string, std::string> unpersist(const ConfigDirs& dirs) {
    std::string changed;
    std::error_code ec;
    for (Server server : {Server::PulseAudio, Server::PipeWire}) {
        const PersistPaths paths = persist_paths(server, dirs);
        if (paths.drop_in.empty()) continue;
        if (!paths.include_from.empty()) {
            auto current = read_text(paths.include_from);
            if (!current) return std::unexpected(current.error());
            const std::string updated = remove_include(*current, paths.drop_in);
            // Empty text from a file that had content means nothing worth keeping is left, so the
            // file itself goes. An absent file reads as empty on both sides and is left alone.
            if (updated.empty() && !current->empty()) {
                fs::remove(paths.include_from, ec);
                if (ec) return std::unexpected("cannot remove " + paths.include_from.string() + ": " + ec.message());
                changed += "removed " + paths.include_from.string() + "\n";
            } else if (updated != *current) {
                if (auto written = write_text(paths.include_from, updated); !written) return std::unexpected(written.error());
                changed += "took the include out of " + paths.include_from.string() + "\n";
            }
        }
        // fs::remove returns false without setting an error when the file does not exist, so a
        // cable that was never made permanent adds no line and is no failure.
        if (fs::remove(paths.drop_in, ec)) changed += "removed " + paths.drop_in.string() + "\n";
        if (ec) return std::unexpected("cannot remove " + paths.drop_in.string() + ": " + ec.message());
    }
    return changed;
}

// Only the drop-in counts; an include left in default.pa is not looked at.
bool is_persisted(const ConfigDirs& dirs) {
    std::error_code ec;
    for (Server server : {Server::PulseAudio, Server::PipeWire}) {
        const fs::path drop_in = persist_paths(server, dirs).drop_in;
        if (!drop_in.empty() && fs::exists(drop_in, ec)) return true;
    }
    return false;
}

ConfigDirs user_config_dirs() {
    // A variable set to an empty string is treated like one that is not set.
    auto env = [](const char* name) -> fs::path {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0' ? fs::path(v) : fs::path();
    };
    const fs::path home = env("HOME");
    ConfigDirs dirs;
    dirs.pulse = env("PULSE_CONFIG_PATH");
    if (dirs.pulse.empty() && !home.empty()) dirs.pulse = home / ".config/pulse";
    const fs::path xdg = env("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME=/cfg gives /cfg/pipewire; otherwise HOME=/home/user gives
    // /home/user/.config/pipewire. With neither, the path stays empty and persist_paths() returns
    // no paths.
    dirs.pipewire = !xdg.empty() ? xdg / "pipewire" : !home.empty() ? home / ".config/pipewire" : fs::path();
    return dirs;
}

}  // namespace hushwave::cable
