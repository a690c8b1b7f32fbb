// The optional on-screen presenter of a render context: with VELMORA_DISPLAY=x11 and a display,
// each render context gets an X window that shows its window surface at every present. Output
// only: nothing is read from the window. Without the setting, without a display or in a build
// without X11, a render context stays headless.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/engine/raster.h"

class CKRenderContext;

namespace engine_render {

class Presenter {
public:
    virtual ~Presenter() = default;
    // Shows `surface` (the window surface just presented); the window follows its size.
    virtual void Show(const engine_raster::Surface& surface) = 0;
    // The X window's id, and a round trip that returns once the server has done every request
    // sent so far (tests read the window back after it).
    virtual uint64_t WindowId() const = 0;
    virtual void Sync() = 0;
    // True once the connection to the display is gone (the server went away).
    virtual bool Lost() const = 0;
};

// The presenter VELMORA_DISPLAY asks for, or null (headless). A value it cannot honour puts one
// line on the render context's engine console.
std::unique_ptr<Presenter> MakePresenter(CKRenderContext* rc);

}  // namespace engine_render
