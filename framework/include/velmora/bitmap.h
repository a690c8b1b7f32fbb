// The bitmap records that images describe their frames with (the header of a device-independent
// bitmap and its colour-table entry) and the rectangle record. They are the platform's GDI
// records, with the exact 32-bit Windows layout, so plug-ins can read them directly.
#pragma once

#include "platform/win32/gdi.h"
