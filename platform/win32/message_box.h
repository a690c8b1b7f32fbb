// The answer of headless message boxes (MessageBoxA in window.h). A box asks the installed
// handler, else the setting VELMORA_MESSAGE_BOX ("default", "ok", "cancel", "yes", "no", "abort",
// "retry", "ignore"; a button the box lacks, or an unknown word, gives the default button), else
// it answers its default button (MB_DEFBUTTON1 to 3) as a user pressing Enter would. Every box is
// logged on standard error as one line:
//     message box "CAPTION": TEXT [BUTTONS] -> ANSWER
// with caption and text converted from the ANSI code page to UTF-8 (invalid bytes as U+FFFD), CR
// and LF written as \r and \n. Thread-safe.
#pragma once

#include <functional>
#include <string>

#include "platform/win32/types.h"

namespace plat {

// Sees each box: owner window, text and caption (ANSI code page bytes; the caption is "Error"
// when the caller gave none) and type; answers the button id (IDOK ... IDNO). An answer that is
// not a button of the box is replaced by the default button.
using MessageBoxHandler = std::function<int(HWND owner, const char* text, const char* caption, UINT type)>;

// Installs `handler` (empty: none) and returns the one it replaces.
PLAT_API MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

// The log line of a box with this text, caption, type and answer, without the line end.
PLAT_API std::string MessageBoxLogLine(const char* text, const char* caption, UINT type, int answer);

}  // namespace plat
