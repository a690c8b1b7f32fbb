// The launcher's frame: process and render as the engine's time manager allows, then at most one
// of the level's control attributes.
#include "platform/engine/engine_objects.h"
#include "platform/win32/clock.h"
#include "player/app/debug_trace.h"
#include "player/app/game_launch.h"
#include "player/app/launch_render.h"
#include "player/app/player_settings.h"

namespace {

enum AttributeSlot { kQuit, kWindowedResolution, kReInit, kGate, kRenderStereo, k2DWidth, kWideScreen,
                     kCamSparate, kCamFocus, kCamFov, kCamRotate };

constexpr float kDegreesToRadians = 0.017453292f;

}  // namespace

void CGameLaunch::DrawMonoFrame() {
    CKCamera* camera = launch_render::GetAttachedCamera(m_pRenderContext);
    float kept = 0.0f;
    if (camera != nullptr) {
        kept = camera->GetFov();
        camera->SetFov(m_fFOV * kDegreesToRadians);
    }
    launch_render::Render(m_pRenderContext);
    if (camera != nullptr) camera->SetFov(kept);
}

void CGameLaunch::DrawStereoFrame() {
    // The stereo passes draw through the rasterizer's Direct3D 9 device; without one the frame
    // is drawn in mono.
    DrawMonoFrame();
}

void CGameLaunch::CountDrawnFrame() {
    ++m_nFramesDrawn;
    if (m_nFrameLimit != 0 && !m_bFrameLimitPosted && m_nFramesDrawn >= m_nFrameLimit) {
        m_bFrameLimitPosted = true;
        PostMessage(WM_CLOSE, 0, 0);
    }
}

void CGameLaunch::ProcessFrame() {
    if (m_pContext != nullptr && EngineContextIsPlaying(m_pContext)) {
        float render = 0.0f;
        float process = 0.0f;
        TimeManagerGetTimeToWait(m_pTimeManager, &render, &process);
        TimeManagerResetTimers(m_pTimeManager, render <= 0.0f, process <= 0.0f);
        if (process <= 0.0f) {
            TimeManagerResetTimers(m_pTimeManager, false, true);
            EngineContextProcess(m_pContext);
        }
        if (render <= 0.0f) {
            TimeManagerResetTimers(m_pTimeManager, true, false);
            launch_render::Clear(m_pRenderContext);
            if (m_bStereo == 0) DrawMonoFrame();
            else DrawStereoFrame();
            CountDrawnFrame();
        }
    } else {
        ::Sleep(1);
    }
    if (m_pLevel != nullptr) HandleLevelAttribute();
}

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
        ObjectRemoveAttribute(level, m_nAttributeTypes[kReInit]);
        ReInitCK();
        return true;
    }
    if (carried(kGate)) {
        if (ObjectGetAttributeParameter(level, m_nAttributeTypes[kGate]) != nullptr) {
            read(kGate, &value);
            LoadGate(value);
        }
        // The level current after the gate (if any) loses the attribute; the old one is gone.
        if (m_pLevel != nullptr) ObjectRemoveAttribute(m_pLevel, m_nAttributeTypes[kGate]);
        return true;
    }
    if (m_nAttributeTypes[kRenderStereo] != 0 && carried(kRenderStereo)) {
        if (ObjectGetAttributeParameter(level, m_nAttributeTypes[kRenderStereo]) != nullptr) {
            read(kRenderStereo, &value);
            m_bStereo = value != 0;
            TRACE_AT("GameLaunch", kTraceError, "Attribute m_bStereo = %d", m_bStereo);
        }
        ObjectRemoveAttribute(level, m_nAttributeTypes[kRenderStereo]);
        return true;
    }
    // The stereo values the remaining attributes set live in the stereo dialog; without one they
    // are only removed.
    for (int slot : {k2DWidth, kWideScreen, kCamSparate, kCamRotate, kCamFocus, kCamFov}) {
        if (!carried(slot)) continue;
        ObjectRemoveAttribute(level, m_nAttributeTypes[slot]);
        return true;
    }
    if (carried(kQuit)) {
        ObjectRemoveAttribute(level, m_nAttributeTypes[kQuit]);
        PostMessage(WM_CLOSE, 0, 0);
        return true;
    }
    return false;
}
