#include "window_shell.h"

#include <SDL.h>
#include <SDL_opengl.h>
#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>
#include <imgui.h>

#include <algorithm>
#include <cstring>

#include "app_info.h"
#include "app_icon.h"
#include "platform/window.h"

namespace hushwave {

WindowOptions main_window_options() {
    return WindowOptions{
        .app_name = APP_NAME,
        .title = APP_NAME,
        .width = 460,
        .height = 640,
        .min_width = 400,
        .min_height = 560,
        .icon_rgba = app_icon_rgba(),
        .icon_width = APP_ICON_SIZE,
        .icon_height = APP_ICON_SIZE,
    };
}

void RepaintHandle::request() const {
    if (event_type_ == 0) return;
    SDL_Event event{};
    event.type = event_type_;
    SDL_PushEvent(&event);  // thread-safe; a full queue drops the wake-up, and the next timed frame comes anyway
}

namespace {

// Longest time the tray's and the hot-key's events wait before they are dispatched.
constexpr long long SERVICE_POLL_MS = 50;

std::string sdl_error(const char* step) { return std::string(step) + ": " + SDL_GetError(); }

// A fingerprint of everything a frame would put on screen. An idle frame usually builds the same
// geometry as the one before; then drawing and presenting it again can be skipped.
std::uint64_t fingerprint(const ImDrawData& data) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* bytes, std::size_t size) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        std::size_t i = 0;
        for (; i + 8 <= size; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            h = (h ^ word) * 1099511628211ull;
        }
        for (; i < size; ++i) h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(&data.DisplayPos, sizeof data.DisplayPos);
    mix(&data.DisplaySize, sizeof data.DisplaySize);
    mix(&data.FramebufferScale, sizeof data.FramebufferScale);
    for (int n = 0; n < data.CmdListsCount; ++n) {
        const ImDrawList& list = *data.CmdLists[n];
        mix(list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.Size) * sizeof(ImDrawVert));
        mix(list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.Size) * sizeof(ImDrawIdx));
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            mix(&cmd.ClipRect, sizeof cmd.ClipRect);
            mix(&cmd.TextureId, sizeof cmd.TextureId);
            mix(&cmd.VtxOffset, sizeof cmd.VtxOffset);
            mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            mix(&cmd.ElemCount, sizeof cmd.ElemCount);
        }
    }
    return h;
}

// Draws the frame's geometry with OpenGL and shows it.
void present(SDL_Window* window) {
    int width = 0, height = 0;
    SDL_GL_GetDrawableSize(window, &width, &height);
    glViewport(0, 0, width, height);
    const ImVec4 bg = ImGui::GetStyle().Colors[ImGuiCol_WindowBg];
    glClearColor(bg.x, bg.y, bg.z, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    SDL_GL_SwapWindow(window);
}

// Owns SDL's video subsystem, the window, its GL context and the ImGui context, released in reverse.
struct Shell {
    SDL_Window* window = nullptr;
    SDL_GLContext gl = nullptr;
    bool imgui = false;
    bool sdl_backend = false;
    bool gl_backend = false;

    ~Shell() {
        if (gl_backend) ImGui_ImplOpenGL3_Shutdown();
        if (sdl_backend) ImGui_ImplSDL2_Shutdown();
        if (imgui) ImGui::DestroyContext();
        if (gl != nullptr) SDL_GL_DeleteContext(gl);
        if (window != nullptr) SDL_DestroyWindow(window);
        SDL_QuitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS);
    }
};

}  // namespace

std::expected<void, std::string> run_window_shell(const WindowOptions& options, const CreateApp& create_app) {
    SDL_SetHint(SDL_HINT_APP_NAME, options.app_name);
    // The platform layer (hot-key, tray) may work with one kind of window only (X11's on Linux);
    // SDL_VIDEODRIVER in the environment still wins.
    if (const char* driver = platform::required_video_driver())
        SDL_SetHintWithPriority(SDL_HINT_VIDEODRIVER, driver, SDL_HINT_DEFAULT);
    SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    // SIGINT and SIGTERM end the program as usual instead of arriving as a close request (which a
    // tray icon would turn into hiding the window).
    SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    // A click on the inactive window acts at once, as on Windows.
    SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    if (SDL_InitSubSystem(SDL_INIT_VIDEO | SDL_INIT_EVENTS) != 0) return std::unexpected(sdl_error("video"));
    Shell shell;

    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 0);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_FLAGS, 0);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_MULTISAMPLEBUFFERS, 0);
    SDL_GL_SetAttribute(SDL_GL_ACCELERATED_VISUAL, 1);

    shell.window = SDL_CreateWindow(options.title, SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, options.width,
                                    options.height, SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI);
    if (shell.window == nullptr) return std::unexpected(sdl_error("create window"));
    SDL_SetWindowMinimumSize(shell.window, options.min_width, options.min_height);
    if (!options.icon_rgba.empty()) {
        SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<std::uint8_t*>(options.icon_rgba.data()),
                                                               options.icon_width, options.icon_height, 32,
                                                               options.icon_width * 4, SDL_PIXELFORMAT_RGBA32);
        if (icon != nullptr) {
            SDL_SetWindowIcon(shell.window, icon);
            SDL_FreeSurface(icon);
        }
    }
    shell.gl = SDL_GL_CreateContext(shell.window);
    if (shell.gl == nullptr) return std::unexpected(sdl_error("create OpenGL context"));
    SDL_GL_MakeCurrent(shell.window, shell.gl);
    SDL_GL_SetSwapInterval(1);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    shell.imgui = true;
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the program stores no settings
    io.LogFilename = nullptr;
    CreationContext context;
    context.fonts = load_fonts();
    if (!ImGui_ImplSDL2_InitForOpenGL(shell.window, shell.gl)) return std::unexpected(std::string("ImGui SDL backend"));
    shell.sdl_backend = true;
    if (!ImGui_ImplOpenGL3_Init("#version 130")) return std::unexpected(std::string("ImGui OpenGL backend"));
    shell.gl_backend = true;

    const Uint32 repaint_event = SDL_RegisterEvents(1);
    if (repaint_event == static_cast<Uint32>(-1)) return std::unexpected(std::string("no SDL user event left"));
    context.repaint = RepaintHandle(repaint_event);
    context.window = shell.window;
    std::unique_ptr<WindowApp> app = create_app(context);

    using Clock = std::chrono::steady_clock;
    Clock::time_point next_frame = Clock::now();
    bool close_requested = false;
    bool must_present = true;  // the window's contents may be stale (first frame, exposed, resized)
    std::uint64_t presented = 0;
    for (;;) {
        // Sleep until the next frame is due or an event arrives; never spin. The tray and the hot-key
        // deliver their events outside SDL's queue, so the wait is cut into slices of at most
        // SERVICE_POLL_MS to look at them between frames. Rounded up: the last fraction of a
        // millisecond before a frame would otherwise be a zero timeout, polled in a loop.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_frame - Clock::now()).count();
        SDL_Event event;
        bool woken =
            SDL_WaitEventTimeout(&event, static_cast<int>(std::clamp<long long>(wait, 0, SERVICE_POLL_MS))) != 0;
        bool input = false;
        while (woken) {
            app->handle_event(event);
            if (event.type == repaint_event) {
                next_frame = Clock::now();
            } else {
                ImGui_ImplSDL2_ProcessEvent(&event);
                if (event.type == SDL_QUIT ||
                    (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE))
                    close_requested = true;
                if (event.type == SDL_WINDOWEVENT) must_present = true;
                input = true;
            }
            woken = SDL_PollEvent(&event) != 0;
        }
        app->poll_services();
        const Clock::time_point now = Clock::now();
        if (!input && !close_requested && now < next_frame) continue;

        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplSDL2_NewFrame();
        ImGui::NewFrame();
        Frame frame(close_requested);
        app->update(frame);
        ImGui::Render();
        // A hidden window is neither drawn nor shown; it is presented afresh when it shows again
        // (the window events that show it set must_present).
        if (!platform::window_shown(shell.window)) {
            must_present = true;
        } else if (const std::uint64_t print = fingerprint(*ImGui::GetDrawData()); must_present || print != presented) {
            present(shell.window);
            presented = print;
            must_present = false;
        }

        if (close_requested && !frame.close_cancelled()) break;
        close_requested = false;
        // After input, one more frame at once so that what the input changed is shown.
        next_frame = input ? Clock::now() : Clock::now() + frame.repaint_after();
    }
    app.reset();
    return {};
}

}  // namespace hushwave
