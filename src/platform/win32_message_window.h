#pragma once
// A hidden window of the GUI thread whose messages go to an owner object: the receiver of the
// tray icon's and the hot-key's notifications. Win32 only.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace hushwave::platform::win32 {

// What a hidden window's owner implements: true when it handled the message (result in `result`).
class MessageSink {
public:
    virtual bool on_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result) = 0;

protected:
    ~MessageSink() = default;
};

// Creates a hidden top-level window of class `class_name` (registered on first use) that hands its
// messages to `sink`; nullptr on failure. Top-level rather than message-only, so that it can own a
// popup menu and take the foreground. The window lives until DestroyWindow.
HWND create_message_window(const wchar_t* class_name, MessageSink* sink);

// Dispatches the messages waiting for `window`; never blocks. (SDL's own event pump dispatches
// them as well, on the same thread.)
void dispatch_pending(HWND window);

}  // namespace hushwave::platform::win32
