/*
 * Chooses between a console self-test and the windowed program, and holds the text helpers the
 * test uses. The self-test builds the engines one after another, pushes a constant frame through
 * each and prints a line with the output energy or the build error. The windowed path first claims
 * the single-instance slot, then hands that claim to the app.
 */
#include "self_test.h"

#include <array>
#include <cmath>
#include <span>

#include "engine/create_denoiser.h"
#include "engine/engines.h"
#include "main_app.h"
#include "window_shell.h"

namespace hushwave {
namespace {

constexpr std::size_t LABEL_WIDTH = 26;

}  // namespace

bool wants_self_test(std::span<const std::string_view> args) {
    for (std::string_view a : args)
        if (a == "--selftest") return true;
    return false;
}

std::string format_energy(float energy) {
    // Handled apart because printf's spelling of non-finite values varies between C libraries.
    if (std::isnan(energy)) return "NaN";
    if (std::isinf(energy)) return energy > 0 ? "inf" : "-inf";
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", static_cast<double>(energy));
    return text;
}

std::string pad_label(std::string_view label, std::size_t width) {
    std::size_t chars = 0;
    for (unsigned char c : label)
        if ((c & 0xC0) != 0x80) ++chars;  // count code points, not continuation bytes
    // Padding is counted in characters: "é" takes two bytes but one column. A longer label is
    // returned whole, never cut.
    std::string out(label);
    if (chars < width) out.append(width - chars, ' ');
    return out;
}

void run_self_test(std::FILE* out, SelfTestBuilder build_engine) {
    std::array<float, FRAME_SIZE> input{};
    std::array<float, FRAME_SIZE> output{};
    for (const EngineInfo& row : engines()) {
        const std::string head = pad_label(row.self_test_label, LABEL_WIDTH) + " ";
        std::fputs(head.c_str(), out);
        std::string tail;
        {
            auto engine = build_engine(row.kind);
            if (!engine) {
                tail = "ERR: " + engine.error();
            } else {
                // The buffers are shared by all rows, so both are refilled to keep one engine's
                // result out of the next.
                input.fill(0.02f);
                output.fill(0.0f);
                (*engine)->process(input, output);
                float energy = 0.0f;
                for (float s : output) energy += s * s;
                // OK means that the engine was built and process returned; the energy is shown but
                // not judged.
                tail = "OK \u2014 processed a frame (output energy " + format_energy(energy) + ")";
            }
        }  // the engine is destroyed before the next row
        tail += '\n';
        std::fputs(tail.c_str(), out);
        // Flushed per row, so finished lines are out even if a later engine ends the process.
        std::fflush(out);
    }
}

int run_program(std::span<const std::string_view> args) {
    if (wants_self_test(args)) {
        // Runs before the instance claim, so it works beside an open window. The status is 0 even
        // when rows report errors.
        run_self_test(stdout);
        return 0;
    }
    // A second start in the same session shows the running window and ends.
    std::unique_ptr<platform::SingleInstance> instance = platform::claim_single_instance();
    if (!instance) return 0;
    // The claim moves into the app, so the creation callback can serve only one call.
    const auto shown = run_window_shell(main_window_options(), [&instance](const CreationContext& context) {
        return create_main_app(context, std::move(instance));
    });
    if (!shown) {
        std::fprintf(stderr, "Error: %s\n", shown.error().c_str());
        return 1;
    }
    return 0;
}

}  // namespace hushwave
