// The sign-in dialog's toolkit on this platform: a GTK window holding a
// WebKit browser view.
//
// A window's handle is its X window ID. The window functions map onto GTK:
// the sizing border and the maximise box of the style are the window's
// resizability, HWND_TOPMOST is keep-above, SWP_SHOWWINDOW shows the window
// and WM_CLOSE is a close request, as the close box makes. Every call runs on
// the thread that created the window, which also runs its loop.
#pragma once

#include <memory>

#include "authprompt/toolkit.hpp"

namespace authprompt::standin {

// Styles reported for a window: caption, system menu and minimise box, with
// the sizing border and maximise box while it is resizable.
inline constexpr uint32_t WS_CAPTION = 0x00C00000;
inline constexpr uint32_t WS_SYSMENU = 0x00080000;
inline constexpr uint32_t WS_MINIMIZEBOX = 0x00020000;
inline constexpr uint32_t WS_VISIBLE = 0x10000000;

std::shared_ptr<Toolkit> NewWebKitToolkit();

}  // namespace authprompt::standin
