// What the manager tells the client of a node's answer to the stop of work that ends by itself
// (UPLOAD_STOP, EXPORT_STOP, PROCESS_STOP). A node at the work answers the stop with its status
// notification; a node whose work had ended before the stop came (its own status notification may
// reach the manager only while the stop runs) answers with a 200 without error; one whose work was
// done when the stop came but had not ended yet (an upload whose copy was whole) answers with its
// status notification, without error and with this line as its text. The status that ends the stop
// shows both nodes stopped alike, so the manager adds the line to that node's error entry in the
// stop's reply, its code unchanged, and the client reads it there.
//
// Threads: a constant, and a function that keeps no state.
#pragma once

#include <string>

inline constexpr char CTRL_TEXT__NOTHING_TO_STOP[] = "Nothing to stop: its work had ended before the stop came";

// Whether an entry's text (texts joined by line feeds) holds that line; `rest` (may be null) receives
// the text without it.
bool CtrlTakeNothingToStop(const std::string& text, std::string* rest);
