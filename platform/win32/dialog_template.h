// In-memory dialog templates. A program describes each of its dialogs as a plain table (caption,
// size in dialog units, font, controls) and registers it under a module and a resource id;
// CreateDialogParamA (window.h) then builds the dialog from it. Texts are bytes of the ANSI code
// page. Registration copies the table; it is thread-safe.
#pragma once

#include <cstddef>

#include "platform/win32/types.h"
#include "platform/win32/window.h"

namespace plat {

// What a control of a dialog is. Each kind is a window of a built-in class: push buttons and
// check boxes are "Button" (BS_PUSHBUTTON, BS_DEFPUSHBUTTON, BS_AUTOCHECKBOX, BS_GROUPBOX),
// texts "Static", sliders "msctls_trackbar32".
enum class DialogItemKind {
    Button,
    DefaultButton,
    CheckBox,
    GroupBox,
    Static,
    Trackbar,
};

// One control: its id, kind, text, rectangle in dialog units (relative to the dialog's client
// area) and styles added to those of its kind (WS_CHILD and WS_VISIBLE always; WS_VISIBLE is
// left out only when `hidden` is set).
struct DialogItemTemplate {
    int id;
    DialogItemKind kind;
    const char* text;  // null: no text
    short x, y, cx, cy;
    DWORD style;
    bool hidden;
};

// A dialog: caption, position and client size in dialog units, styles (WS_POPUP | WS_CAPTION |
// WS_SYSMENU when 0), font name and point size (they set the dialog units: one horizontal unit
// is a quarter of the font's average character width, one vertical unit an eighth of its height;
// see DialogBaseUnits), and its controls.
struct DialogTemplate {
    const char* caption;
    short x, y, cx, cy;
    DWORD style;
    const char* fontName;
    WORD fontSize;
    const DialogItemTemplate* items;
    size_t itemCount;
};

// Registers (or replaces) template `resourceId` of module `instance` (null: the main program).
// False for a null item table with a non-zero count or an item count above 255.
PLAT_API bool RegisterDialogTemplate(HINSTANCE instance, int resourceId, const DialogTemplate& dialog);

// Removes a registered template; false when there was none.
PLAT_API bool UnregisterDialogTemplate(HINSTANCE instance, int resourceId);

// The average character width and height in pixels of a font of `pointSize` points: width
// (pointSize * 2 + 2) / 3, height pointSize + 5; 8 points give 6 x 13, 9 points 6 x 14.
PLAT_API SIZE DialogBaseUnits(WORD pointSize);

}  // namespace plat
