// Feeds X events of the configurator window into Dear ImGui's input state (ImGui has no X11
// platform back end of its own): pointer position and buttons, wheel, keys for text editing and
// navigation, typed text through the input method when one is available, window size and time.
//
// Threads: the main thread only, with the ImGui context current.
#pragma once

#include <X11/Xlib.h>
#include <chrono>

class X11Input
{
public:
    // Sets the ImGui key map; opens an input context on window when the locale allows it.
    X11Input(Display* display, Window window);
    ~X11Input();
    X11Input(const X11Input&) = delete;
    X11Input& operator=(const X11Input&) = delete;

    // The input method's context, for XFilterEvent; null when text comes from XLookupString.
    XIC InputContext() const { return m_inputContext; }

    // Before the events of a frame: releases held back from the previous frame take effect.
    void BeginEvents();
    // True when a press and its release both came in this frame: the caller then draws a frame
    // before it hands over more events, so that a following click lands in a frame of its own.
    bool HandleEvent(XEvent& event);
    // Window size and elapsed time for the next ImGui frame.
    void NewFrame(int windowWidth, int windowHeight);
    // A key or mouse button is down (or its release is held back): ImGui needs frames to repeat
    // the key or follow the drag.
    bool AnyHeld() const;

private:
    bool HandleKey(XKeyEvent& event, bool pressed);

    // A press and its release can arrive between two frames (a quick click or key stroke): the
    // release is then held back one frame, so that ImGui sees the button or key down once.
    struct HeldRelease
    {
        bool pressedThisFrame[512] = {};
        bool releasePending[512] = {};
        bool mousePressedThisFrame[5] = {};
        bool mouseReleasePending[5] = {};
    };

    HeldRelease m_held;
    XIM m_inputMethod = nullptr;
    XIC m_inputContext = nullptr;
    std::chrono::steady_clock::time_point m_lastFrame;
    bool m_firstFrame = true;
};
