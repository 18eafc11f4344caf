/*
 * Ties a hidden window to an owner object: CreateWindowExW carries the sink's pointer, the window
 * procedure keeps it in the window's user data, and each later message goes to the sink first and
 * to DefWindowProcW if the sink declines it. The pointer is not owned, so the sink must outlive
 * the window.
 */
#include "platform/win32_message_window.h"

namespace hushwave::platform::win32 {
namespace {

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    // Messages sent before WM_NCCREATE, such as WM_GETMINMAXINFO, find no sink yet and get the
    // default handling.
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    if (auto* sink = reinterpret_cast<MessageSink*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
        LRESULT result = 0;
        if (sink->on_message(window, message, wparam, lparam, result)) return result;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

HWND create_message_window(const wchar_t* class_name, MessageSink* sink) {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    // A class can be registered only once per module, so a second window of the same class skips
    // this block.
    if (!GetClassInfoExW(instance, class_name, &wc)) {
        wc = WNDCLASSEXW{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = window_procedure;
        wc.hInstance = instance;
        wc.lpszClassName = class_name;
        if (RegisterClassExW(&wc) == 0) return nullptr;
    }
    return CreateWindowExW(WS_EX_TOOLWINDOW, class_name, class_name, WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                           instance, sink);
}

void dispatch_pending(HWND window) {
    if (window == nullptr) return;
    MSG msg;
    while (PeekMessageW(&msg, window, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace hushwave::platform::win32
