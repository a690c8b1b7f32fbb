// The launcher's frame: process and render as the engine's time manager allows, then at most one
// of the level's control attributes.
#include "platform/engine/engine_objects.h"
#include "platform/win32/clock.h"
#include "player/app/debug_trace.h"
#include "player/app/game_launch.h"
#include "player/app/launch_render.h"
#include "player/app/player_settings.h"
#include "player/app/stereo_dlg.h"

namespace {

// These values index m_nAttributeTypes, which FinishLoad fills in launch_load.cpp using an enum of
// its own. Both enums and the name table there must keep the same order, or an attribute would
// trigger another one's action.
enum AttributeSlot { kQuit, kWindowedResolution, kReInit, kGate, kRenderStereo, k2DWidth, kWideScreen,
                     kCamSparate, kCamFocus, kCamFov, kCamRotate };

constexpr float kDegreesToRadians = 0.017453292f;

}  // namespace

// Draws with the launcher's field of view in place of the camera's own. m_fFOV is in degrees and
// the camera takes radians, so 90 becomes about 1.5708.
void CGameLaunch::DrawMonoFrame() {
    CKCamera* camera = launch_render::GetAttachedCamera(m_pRenderContext);
    float kept = 0.0f;
    if (camera != nullptr) {
        kept = camera->GetFov();
        camera->SetFov(m_fFOV * kDegreesToRadians);
    }
    launch_render::Render(m_pRenderContext);
    // The level's own value goes back right after drawing, so the override is not left on the
    // camera when the level is next processed.
    if (camera != nullptr) camera->SetFov(kept);
}

// Copies the dialog's values into the members the drawing code uses. Without a dialog the members
// keep what they had. An attribute handled at the end of one frame writes to the dialog, so it
// shows in the next frame drawn.
void CGameLaunch::ReadLiveStereoValues() {
    if (m_pStereoDlg == nullptr) return;
    const game_config::StereoSettings live = m_pStereoDlg->LiveValues();
    m_n2DOffset = live.offset2D;
    m_bEyeSwap = live.eyeSwap;
    m_fFocus = live.focus;
    m_fEyeSeparation = live.eyeSeparation;
    m_fFOV = live.fieldOfView;
    m_fRotate = live.rotate;
    m_nUseFocus = live.useFocus ? 1 : 0;
}

void CGameLaunch::CountDrawnFrame() {
    ++m_nFramesDrawn;
    // A limit of 0 means none. With 600, the 600th drawn frame posts the close, and the flag keeps
    // later frames from posting it again while the message is still queued.
    if (m_nFrameLimit != 0 && !m_bFrameLimitPosted && m_nFramesDrawn >= m_nFrameLimit) {
        m_bFrameLimitPosted = true;
        PostMessage(WM_CLOSE, 0, 0);
    }
}

// Processing and drawing are timed apart, so one call may do both, either or neither. Attributes
// are looked at last, which lets one set by this frame's processing act in the same call.
void CGameLaunch::ProcessFrame() {
    if (m_pContext != nullptr && EngineContextIsPlaying(m_pContext)) {
        float render = 0.0f;
        float process = 0.0f;
        // A wait of zero or less means the step is due. With render at 3 and process at 0, the
        // level is processed but nothing is drawn or counted.
        TimeManagerGetTimeToWait(m_pTimeManager, &render, &process);
        TimeManagerResetTimers(m_pTimeManager, render <= 0.0f, process <= 0.0f);
        if (process <= 0.0f) {
            TimeManagerResetTimers(m_pTimeManager, false, true);
            EngineContextProcess(m_pContext);
        }
        if (render <= 0.0f) {
            TimeManagerResetTimers(m_pTimeManager, true, false);
            launch_render::Clear(m_pRenderContext);
            ReadLiveStereoValues();
            // The dialog can force mono while m_bStereo stays on; it cannot turn stereo on by
            // itself.
            const bool mono = m_bStereo == 0 || (m_pStereoDlg != nullptr && m_pStereoDlg->m_bMono);
            if (mono) DrawMonoFrame();
            else DrawStereoFrame();
            CountDrawnFrame();
        }
    } else {
        ::Sleep(1);
    }
    if (m_pLevel != nullptr) HandleLevelAttribute();
}

// Tests the attributes in a fixed order and returns true after the first one found. Removing it is
// what stops it from acting again, and the others wait: with "2DWidth" and "CamFOV" both set, the
// first call takes the width and the next the field of view.
bool CGameLaunch::HandleLevelAttribute() {
    CKObject* level = m_pLevel;
    auto carried = [&](int slot) { return ObjectHasAttribute(level, m_nAttributeTypes[slot]); };
    // The attribute's integer value: `ok` tells whether it could be read; `value` keeps 0 then.
    auto read = [&](int slot, int32_t* value) -> bool {
        EngineParameter* p = ObjectGetAttributeParameter(level, m_nAttributeTypes[slot]);
        if (p == nullptr) return false;
        return ParameterGetValue(p, value, 1) == 0;
    };
    int32_t value = 0;
    if (carried(kReInit)) {
        // Removed before the reload, because ReInitCK clears the engine and `level` must not be
        // used after that.
        ObjectRemoveAttribute(level, m_nAttributeTypes[kReInit]);
        ReInitCK();
        return true;
    }
    if (carried(kGate)) {
        // A gate without a parameter loads nothing and is just removed. If the load fails,
        // m_pLevel is null and there is nothing left to remove it from.
        if (ObjectGetAttributeParameter(level, m_nAttributeTypes[kGate]) != nullptr) {
            read(kGate, &value);
            LoadGate(value);
        }
        // The level current after the gate (if any) loses the attribute; the old one is gone.
        if (m_pLevel != nullptr) ObjectRemoveAttribute(m_pLevel, m_nAttributeTypes[kGate]);
        return true;
    }
    // FinishLoad looks this id up only while stereo is on, so 0 here means there is no id to test
    // for.
    if (m_nAttributeTypes[kRenderStereo] != 0 && carried(kRenderStereo)) {
        if (ObjectGetAttributeParameter(level, m_nAttributeTypes[kRenderStereo]) != nullptr) {
            read(kRenderStereo, &value);
            m_bStereo = value != 0;
            TRACE_AT("GameLaunch", kTraceError, "Attribute m_bStereo = %d", m_bStereo);
        }
        ObjectRemoveAttribute(level, m_nAttributeTypes[kRenderStereo]);
        return true;
    }
    // The stereo values the remaining attributes set live in the stereo dialog.
    CStereoDlg* dlg = m_pStereoDlg;
    if (carried(k2DWidth)) {
        read(k2DWidth, &value);
        // Unlike the camera rows, a parameter that exists but cannot be read still writes the 0
        // that `value` holds.
        if (ObjectGetAttributeParameter(level, m_nAttributeTypes[k2DWidth]) != nullptr && dlg) dlg->m_n2DOffset = value;
        ObjectRemoveAttribute(level, m_nAttributeTypes[k2DWidth]);
        return true;
    }
    if (carried(kWideScreen)) {
        read(kWideScreen, &value);
        if (ObjectGetAttributeParameter(level, m_nAttributeTypes[kWideScreen]) != nullptr && dlg) dlg->m_bMono = value != 0;
        ObjectRemoveAttribute(level, m_nAttributeTypes[kWideScreen]);
        return true;
    }
    // The camera rows act only on a value that could be read.
    if (carried(kCamSparate)) {
        // Thousandths, taken as unsigned: 1300 gives 1.3.
        if (read(kCamSparate, &value) && dlg) dlg->m_fEyeSeparation = static_cast<float>(static_cast<UINT>(value)) / 1000.0f;
        ObjectRemoveAttribute(level, m_nAttributeTypes[kCamSparate]);
        return true;
    }
    if (carried(kCamRotate)) {
        if (read(kCamRotate, &value) && dlg) {
            dlg->m_fRotate = static_cast<float>(value) / 1000.0f;
            // Rotation and focus exclude each other, so the one set last decides which is used.
            dlg->m_bUseFocus = false;
        }
        ObjectRemoveAttribute(level, m_nAttributeTypes[kCamRotate]);
        return true;
    }
    if (carried(kCamFocus)) {
        if (read(kCamFocus, &value) && dlg) {
            dlg->m_fFocus = static_cast<float>(value) / 1000.0f;
            dlg->m_bUseFocus = true;
        }
        ObjectRemoveAttribute(level, m_nAttributeTypes[kCamFocus]);
        return true;
    }
    if (carried(kCamFov)) {
        // Hundredths of a degree here, not thousandths: 9000 gives 90.
        if (read(kCamFov, &value) && dlg) dlg->m_fFOV = static_cast<float>(value) / 100.0f;
        ObjectRemoveAttribute(level, m_nAttributeTypes[kCamFov]);
        return true;
    }
    if (carried(kQuit)) {
        ObjectRemoveAttribute(level, m_nAttributeTypes[kQuit]);
        // Posted rather than sent, so the current frame finishes before the window handles the
        // close.
        PostMessage(WM_CLOSE, 0, 0);
        return true;
    }
    return false;
}
