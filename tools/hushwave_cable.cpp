// hushwave-cable: a virtual cable for Linux. Creates an output "CABLE Input", which Hushwave picks
// by itself, and a microphone "Hushwave Microphone" that hears it, for meeting programs to use.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cable/cable_plan.h"
#include "pulse_client/pulse_client.h"

namespace {

using namespace hushwave::cable;
using hushwave::pulse::PulseClient;
using hushwave::pulse::PulseDevice;

// Devices this command made carry this property (their listing reads it into PulseDevice::property).
const std::string MARK{MARK_PROPERTY};

// Goes out through fputs, so a percent sign in it would print as it stands. The exit statuses in
// its last line are a promise to scripts: change them together with the return values of the
// functions below and of main.
constexpr const char* HELP =
    "usage: hushwave-cable create [--persist] | remove | status\n"
    "\n"
    "A virtual cable through the sound server (PulseAudio, or PipeWire with its pulse server):\n"
    "  output      \"CABLE Input\"          Hushwave plays the cleaned microphone into it (and picks it by itself)\n"
    "  microphone  \"Hushwave Microphone\"  hears the output; pick it in the meeting or recording program\n"
    "\n"
    "  create      adds both devices (nothing happens when they are there already)\n"
    "  --persist   also writes the server's configuration so they return after a log-out:\n"
    "              $XDG_CONFIG_HOME/pipewire/pipewire-pulse.conf.d/hushwave-cable.conf (PipeWire), or\n"
    "              ~/.config/pulse/hushwave-cable.pa, included from ~/.config/pulse/default.pa (PulseAudio)\n"
    "  remove      removes exactly the devices and files this command created, nothing else\n"
    "  status      shows what exists\n"
    "\n"
    "Exit status: 0 done (status: both devices present), 1 error, 2 wrong usage, 3 status: cable absent\n";

// Returns 1, the error status, so a caller can report and leave in one statement, or store the
// result and carry on as remove() does.
int fail(const std::string& message) {
    std::fprintf(stderr, "hushwave-cable: %s\n", message.c_str());
    return 1;
}

// The result points into `devices`, so that list must outlive it and stay unchanged. Null means no
// device has this name.
const PulseDevice* find(const std::vector<PulseDevice>& devices, std::string_view name) {
    for (const auto& d : devices)
        if (d.name == name) return &d;
    return nullptr;
}

// For the output this gives "CABLE Input" (hushwave_cable), with the quotes included.
std::string show(std::string_view description, std::string_view name) {
    // Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about "..." + std::string.
    std::string text = "\"";
    text.append(description).append("\" (").append(name).append(")");
    return text;
}

struct Found {
    const PulseDevice* sink = nullptr;
    const PulseDevice* source = nullptr;
};

// A null device passes, because the name is then free to use. A device that exists passes only if
// it carries the mark property, so one that merely shares the name stops the command.
std::expected<void, std::string> refuse_foreign(const PulseDevice* device, std::string_view what) {
    if (device != nullptr && !device->property)
        return std::unexpected(std::string(what) + " named " + device->name +
                               " exists but was not made by hushwave-cable; leaving it alone");
    return {};
}

// Each half is looked up by itself, so a cable with one device missing is completed and a second
// run loads nothing.
int create(PulseClient& client, bool persist_too) {
    auto sinks = client.sinks(MARK);
    if (!sinks) return fail("list outputs: " + sinks.error());
    const PulseDevice* sink = find(*sinks, SINK_NAME);
    if (auto ok = refuse_foreign(sink, "an output"); !ok) return fail(ok.error());
    // Stays empty when the output was there before this run, which is how undo knows to leave it
    // alone.
    std::optional<std::uint32_t> loaded_sink;
    if (sink == nullptr) {
        const ModuleLoad m = sink_module();
        auto index = client.load_module(m.name, m.argument);
        if (!index) return fail("create the output: " + index.error());
        loaded_sink = *index;
    }
    // Half a cable is no use: whatever stops the microphone from being made takes back the
    // output made a moment ago, and only that.
    const auto undo = [&](const std::string& why) {
        // The result is dropped on purpose: the message worth showing is `why`, the failure that
        // led here.
        if (loaded_sink) (void)client.unload_module(*loaded_sink);
        return fail(why);
    };
    auto sources = client.sources(MARK);
    if (!sources) return undo("list microphones: " + sources.error());
    const PulseDevice* source = find(*sources, SOURCE_NAME);
    if (auto ok = refuse_foreign(source, "a microphone"); !ok) return undo(ok.error());
    // The output exists by now, found or just loaded, and the microphone's module needs it.
    if (source == nullptr) {
        const ModuleLoad m = source_module();
        if (auto index = client.load_module(m.name, m.argument); !index)
            return undo("create the microphone: " + index.error());
    }
    // `source` still holds what was found before loading, so null here means the microphone has
    // just been made. With an old output and a new microphone, the second test alone selects the
    // "created" message.
    if (loaded_sink || source == nullptr)
        std::printf("created %s and %s\n", show(SINK_DESCRIPTION, SINK_NAME).c_str(),
                    show(SOURCE_DESCRIPTION, SOURCE_NAME).c_str());
    else
        std::printf("the cable is there already\n");
    // Reached for an existing cable too, so `create --persist` can make an earlier one permanent.
    // A failure from here on returns 1 but keeps the devices, since the cable itself works.
    if (persist_too) {
        auto server = client.server_info();
        if (!server) return fail("ask the server's name: " + server.error());
        auto changed = persist(server_kind(server->name), user_config_dirs());
        if (!changed) return fail("persist: " + changed.error());
        std::fputs(changed->c_str(), stdout);
    }
    return 0;
}

// Collects the modules to unload first, then unloads them, then removes the configuration. A
// problem with one device sets the status to 1 without stopping the rest.
int remove(PulseClient& client) {
    auto sinks = client.sinks(MARK);
    if (!sinks) return fail("list outputs: " + sinks.error());
    auto sources = client.sources(MARK);
    if (!sources) return fail("list microphones: " + sources.error());
    // The microphone first: it hangs on the output's monitor.
    std::vector<std::uint32_t> modules;
    int status = 0;
    // The order of this list becomes the order of unloading. Either pointer may be null, and a
    // missing device is no error.
    for (const PulseDevice* d : {find(*sources, SOURCE_NAME), find(*sinks, SINK_NAME)}) {
        if (d == nullptr) continue;
        // Without the mark the device belongs to someone else, so its module is never queued.
        if (!d->property) {
            std::fprintf(stderr, "hushwave-cable: %s was not made by hushwave-cable; leaving it alone\n", d->name.c_str());
            status = 1;
        } else if (!d->owner_module) {
            // Unloading the owning module is the only way a device is removed here, so without its
            // index nothing can be done.
            std::fprintf(stderr, "hushwave-cable: the server names no module for %s; cannot remove it\n", d->name.c_str());
            status = 1;
        } else {
            modules.push_back(*d->owner_module);
            std::printf("removing %s\n", show(d->description, d->name).c_str());
        }
    }
    // A failed unload is reported and the loop goes on, so the other device still gets its turn.
    for (std::uint32_t index : modules)
        if (auto done = client.unload_module(index); !done) status = fail(done.error());
    // Runs even when no device was found, because the files can outlast the devices.
    auto changed = unpersist(user_config_dirs());
    if (!changed) return fail("remove the permanent configuration: " + changed.error());
    std::fputs(changed->c_str(), stdout);
    // An empty `changed` means no file was touched. The status test keeps this line from following
    // an error about a device that was found but left in place.
    if (modules.empty() && changed->empty() && status == 0) std::printf("nothing to remove\n");
    return status;
}

int status(PulseClient& client) {
    auto server = client.server_info();
    auto sinks = client.sinks(MARK);
    auto sources = client.sources(MARK);
    // Reports the first failure in the order asked. The chained conditions matter: error() may
    // only be called on a result that holds one.
    if (!server || !sinks || !sources)
        return fail("ask the server: " + (!server ? server.error() : !sinks ? sinks.error() : sources.error()));
    const bool sink = find(*sinks, SINK_NAME) != nullptr;
    const bool source = find(*sources, SOURCE_NAME) != nullptr;
    std::printf("server      %s\n", server->name.c_str());
    std::printf("output      %s: %s\n", show(SINK_DESCRIPTION, SINK_NAME).c_str(), sink ? "present" : "absent");
    std::printf("microphone  %s: %s\n", show(SOURCE_DESCRIPTION, SOURCE_NAME).c_str(), source ? "present" : "absent");
    std::printf("permanent   %s\n", is_persisted(user_config_dirs()) ? "yes" : "no");
    // Half a cable counts as absent: an output without its microphone gives 3. The permanent
    // configuration has no influence on the result.
    return sink && source ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string_view> args(argv + 1, argv + argc);
    // Answered before connecting, so the help works without a sound server.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        std::fputs(HELP, stdout);
        return 0;
    }
    // The order is fixed: `create --persist` is accepted, `--persist create` is wrong usage.
    const bool persist_flag = args.size() == 2 && args[0] == "create" && args[1] == "--persist";
    const bool valid = persist_flag || (args.size() == 1 && (args[0] == "create" || args[0] == "remove" || args[0] == "status"));
    if (!valid) {
        std::fputs(HELP, stderr);
        return 2;
    }
    auto client = PulseClient::connect("hushwave-cable");
    if (!client) return fail("cannot reach the sound server: " + client.error());
    // The first star unwraps the expected, the second the unique_ptr inside it. The check above
    // has ruled out an error.
    if (args[0] == "create") return create(**client, persist_flag);
    if (args[0] == "remove") return remove(**client);
    // Only "status" is left, as `valid` admits no other word.
    return status(**client);
}
