// The MFC subset in one include: application, windows, frames, dialogs, sliders, strings, locks,
// device contexts and brushes.
#pragma once

#include "platform/mfc/dialog.h"
#include "platform/mfc/frame_wnd.h"
#include "platform/mfc/gdi_objects.h"
#include "platform/mfc/message_map.h"
#include "platform/mfc/mfc_string.h"
#include "platform/mfc/mfc_sync.h"
#include "platform/mfc/mfc_types.h"
#include "platform/mfc/object.h"
#include "platform/mfc/win_app.h"
#include "platform/mfc/wnd.h"
