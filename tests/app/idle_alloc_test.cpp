// An idle frame of the window (panel and About, stopped) allocates nothing: every operator new and
// every ImGui allocation is counted after a few warm-up frames.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "headless_gui.h"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace hushwave {
namespace {

void* counted_alloc(std::size_t size, void*) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(size);
}
void counted_free(void* p, void*) { std::free(p); }

TEST(IdleFrame, AllocatesNothing) {
    ImGui::SetAllocatorFunctions(counted_alloc, counted_free);
    test::HeadlessGui gui;
    MainApp app(test::parts_with_devices({"Microphone Array (Realtek(R) High Definition Audio)"},
                                         {"Speakers", "CABLE Input (VB-Audio Virtual Cable)"}, gui.fonts));
    app.selected_output = 1;
    app.selected_engine = EngineKind::DeepFilterNet;
    app.show_about = true;
    app.shared->input_level.store(0.25f);
    auto idle_frame = [&] {
        ImGui::NewFrame();
        Frame frame(false);
        app.update(frame);
        ImGui::Render();
    };
    for (int i = 0; i < 5; ++i) idle_frame();
    const long before = g_allocations.load();
    for (int i = 0; i < 20; ++i) {
        app.shared->output_level.store(0.01f * i);  // the meters change from frame to frame
        idle_frame();
    }
    EXPECT_EQ(g_allocations.load() - before, 0);
}

}  // namespace
}  // namespace hushwave
