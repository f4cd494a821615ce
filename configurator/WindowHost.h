// The configurator's window host: a fixed-size, centred X11 window with an OpenGL context made
// through GLX (3.0 where GLX_ARB_create_context is offered, else an old-style context), Dear
// ImGui drawn with its OpenGL 3 renderer (OpenGL 2 renderer on the old-style context), the
// dialog, and the frame loop. The loop draws only after input or another event of the window (for a
// short while, so that ImGui settles) and while a key or button is held; otherwise it sleeps on the
// X connection.
//
// Threads: the caller's thread only. gl_error_handler runs on it too, inside XSync.
#pragma once

#include <X11/Xlib.h>
#include <string>

#include "configurator/ConfiguratorPaths.h"

// Runs the window until it is closed through the window manager or the dialog finishes (Apply
// saved, Cancel); everything it made is released before it returns true. A set-up failure is
// logged at level 2 and gives false.
bool InitializeXWindowGl3(std::string title, int width, int height, float scale, std::string fontPath,
                          const ConfiguratorPaths& paths);

// Scale factor of the default display's default screen (ScaleForScreen); 1 without a display.
float GetScaleFactor();

// Notes an X error raised while the OpenGL context is made; returns 0.
int gl_error_handler(Display* display, XErrorEvent* event);
