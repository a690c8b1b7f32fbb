// Frame dumps: every N-th present of a render context written as frame-000001.png, ... (RGB,
// 8 bits) into a folder. A failed write puts one line on the console and stops the dumping.
#include <cstdio>

#include "platform/engine/context.h"
#include "platform/engine/engine_image.h"
#include "platform/engine/render_internal.h"
#include "platform/win32/settings.h"

void RenderContextSetFrameDump(CKRenderContext* rc, const std::string& folder, int64_t every) {
    if (!rc) return;
    rc->dumpDir_ = folder;
    rc->dumpEvery_ = every >= 1 ? every : 1;
}

int64_t RenderContextFramesDumped(const CKRenderContext* rc) { return rc ? rc->dumpsWritten_ : 0; }

void engine_render::ReadFrameDumpSettings(CKRenderContext* rc) {
    long long every = plat::GetSettingInt("VELMORA_FRAMEDUMP_EVERY", 1);
    RenderContextSetFrameDump(rc, plat::GetSettingOr("VELMORA_FRAMEDUMP", ""), every >= 1 ? every : 1);
}

void engine_render::DumpPresent(CKRenderContext* rc) {
    if (rc->dumpDir_.empty() || rc->window_surface_.pixels.empty()) return;
    if (rc->presents_ % rc->dumpEvery_ != 0) return;
    char name[32];
    std::snprintf(name, sizeof name, "frame-%06lld.png", static_cast<long long>(rc->dumpsWritten_ + 1));
    std::string path = rc->dumpDir_ + "/" + name;
    std::vector<uint8_t> bytes;
    const auto& s = rc->window_surface_;
    if (EngineEncodePng(s.pixels.data(), s.width, s.height, false, &bytes) && EngineWriteFileReplacing(path, bytes)) {
        ++rc->dumpsWritten_;
        return;
    }
    if (rc->context_) rc->context_->Console("Frame dump stopped: cannot write " + path);
    rc->dumpDir_.clear();
}
