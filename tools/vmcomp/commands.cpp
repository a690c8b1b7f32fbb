// check, dump, format and run.
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/d3d9/d3d9.h"
#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"
#include "platform/engine/engine_render.h"
#include "platform/win32/clock.h"
#include "tools/vmcomp/commands.h"

namespace vmcomp {
namespace {

// Opens `bytes` in a reader of the engine's context: 0 or -55 keeps it open.
CKERROR Open(EngineContext* c, const std::string& bytes, EngineFile** file) {
    *file = EngineContextCreateFile(c);
    // The reader already exists here, so a caller has one to delete even when the input is empty
    // and nothing was parsed.
    if (bytes.empty()) return ENGINE_ERR_NOT_COMPOSITION;
    return FileOpenMemory(*file, bytes.data(), static_cast<uint32_t>(bytes.size()), ENGINE_LOAD_MEMORY_OPTIONS);
}

// Walks a bit set per category: bit i % 32 of word i / 32 says whether GUID i is present. GUID 37,
// for example, is bit 5 of word 1, and a clear bit prints a note. The notes go to standard error,
// so they do not mix with a command's output.
void PrintMissing(const std::string& name, EngineFile* f) {
    for (const auto& n : FileGetMissingPlugins(f))
        for (size_t i = 0; i < n.guids.size(); ++i)
            if (!(n.present[i / 32] >> (i % 32) & 1u))
                std::fprintf(stderr, "%s: note: needs plug-in 0x%08X,0x%08X (category %d) that the engine lacks\n",
                             name.c_str(), n.guids[i].d1, n.guids[i].d2, n.category);
}

// Reads and loads `file` into the engine; prints the cause and returns false on failure.
bool Load(Engine& engine, const std::string& file, bool quietNotes = false) {
    // Dump, Format and Run rely on this test: once Load has returned true they use the context
    // without checking it again.
    if (!engine.context) {
        std::fprintf(stderr, "vmcomp: the engine could not start\n");
        return false;
    }
    std::string bytes, error;
    if (!ReadInput(file, &bytes, &error)) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
        return false;
    }
    EngineFile* f = nullptr;
    const CKERROR r = Open(engine.context, bytes, &f);
    // Missing plug-ins do not stop the load; they are only noted further down. Every other error
    // ends here.
    if (r != ENGINE_OK && r != ENGINE_ERR_PLUGINS_MISSING) {
        // The text is held by reference, so it is printed before the reader it was asked from is
        // deleted.
        const std::string& e = EngineControlFileLastError(f);
        std::fprintf(stderr, "%s:%s\n", file.c_str(), e.empty() ? " not a composition" : e.c_str());
        EngineContextDeleteFile(engine.context, f);
        return false;
    }
    // Format passes quietNotes, so a composition that needs absent plug-ins is rewritten without
    // remarks.
    if (!quietNotes) PrintMissing(file, f);
    // FileLoadData needs an array to fill, but nothing here reads it: the commands reach the
    // loaded objects through the context afterwards.
    EngineObjectArray* a = EngineCreateObjectArray();
    const CKERROR loaded = FileLoadData(f, a);
    EngineDeleteObjectArray(a);
    // Deleted before the result is looked at, so success and failure both release the reader.
    EngineContextDeleteFile(engine.context, f);
    if (loaded != ENGINE_OK) {
        std::fprintf(stderr, "%s: the load failed (%d)\n", file.c_str(), loaded);
        return false;
    }
    return true;
}

// Accepts null, so callers can pass the result of a lookup straight in. An object named Door with
// id 12 gives "Door" #12, and an id that finds nothing gives (none).
std::string Name(const CKObject* o) {
    return o ? "\"" + Utf8(o->Name()) + "\" #" + std::to_string(o->GetID()) : std::string("(none)");
}

}  // namespace

// Only opens each file and does not load its objects, so one engine serves the whole list. A bad
// file sets the status to 1 and the rest are still checked; a file that merely lacks plug-ins
// counts as ok.
int Check(const std::vector<std::string>& files) {
    Engine engine;
    if (!engine.context) return 1;
    int status = 0;
    for (const std::string& file : files) {
        std::string bytes, error;
        if (!ReadInput(file, &bytes, &error)) {
            std::fprintf(stderr, "%s: %s\n", file.c_str(), error.c_str());
            status = 1;
            continue;
        }
        EngineFile* f = nullptr;
        const CKERROR r = Open(engine.context, bytes, &f);
        if (r == ENGINE_OK || r == ENGINE_ERR_PLUGINS_MISSING) {
            PrintMissing(file, f);
            std::printf("%s: ok\n", file.c_str());
        } else {
            const std::string& e = EngineControlFileLastError(f);
            // The fallback carries the position 1:1 so that the line keeps the FILE:LINE:COLUMN
            // form when the engine gives no text of its own.
            std::fprintf(stderr, "%s:%s\n", file.c_str(), e.empty() ? "1:1: not a composition" : e.c_str());
            status = 1;
        }
        EngineContextDeleteFile(engine.context, f);
    }
    return status;
}

// Prints the objects in the context's own order, then the current level and the timeline. Scenes
// and behaviours get extra indented lines, found by dynamic_cast.
int Dump(const std::string& file) {
    Engine engine;
    if (!Load(engine, file)) return 1;
    EngineContext* c = engine.context;
    std::printf("objects:\n");
    for (EngineObjectId id : c->order) {
        const CKObject* o = id ? c->Find(id) : nullptr;
        // Parameters are skipped here because the behaviour that holds them prints them below,
        // with type and value. The order list may also hold zero ids or ids that no longer
        // resolve.
        if (!o || EngineIsKindOf(o, CKCID_PARAMETER)) continue;
        std::printf("  #%u %s \"%s\"%s\n", id, EngineClassName(o->GetClassID()), Utf8(o->Name()).c_str(),
                    o->IsVisible() ? "" : " hidden");
        if (auto* s = dynamic_cast<const EngineScene*>(o)) {
            for (EngineObjectId m : s->Members()) std::printf("    member %s\n", Name(c->Find(m)).c_str());
            for (EngineObjectId b : s->inactiveBehaviors) std::printf("    inactive %s\n", Name(c->Find(b)).c_str());
        }
        if (auto* b = dynamic_cast<const EngineBehavior*>(o)) {
            std::printf("    block 0x%08X,0x%08X owner %s\n", b->declaration->guid.d1, b->declaration->guid.d2,
                        Name(c->Find(b->owner)).c_str());
            for (const auto& in : b->inputs) std::printf("    input \"%s\"\n", Utf8(in.name).c_str());
            for (const auto& out : b->outputs) {
                std::printf("    output \"%s\"\n", Utf8(out.name).c_str());
                for (const auto& l : out.links) {
                    // The lookup also checks the class, so a link whose target is missing or is no
                    // behaviour prints as (none).
                    const auto* t = c->FindAs<EngineBehavior>(l.behavior, CKCID_BEHAVIOR);
                    std::printf("      -> %s input %d\n", Name(t).c_str(), l.input);
                }
            }
            // Shared by the three parameter lists of a behaviour; an id that does not resolve to a
            // parameter is passed over.
            auto params = [&](const char* kind, const std::vector<EngineObjectId>& ids) {
                for (EngineObjectId pid : ids)
                    if (const auto* p = c->FindAs<EngineParameter>(pid, CKCID_PARAMETER))
                        std::printf("    %s \"%s\" %s = \"%s\"\n", kind, Utf8(p->Name()).c_str(), p->type->name,
                                    Utf8(ParameterGetValueAsText(p)).c_str());
            };
            params("in", b->inParameters);
            params("out", b->outParameters);
            params("local", b->locals);
        }
    }
    // May be null; Name then prints (none).
    const EngineLevel* level = EngineContextGetCurrentLevel(c);
    std::printf("current level: %s\n", Name(level).c_str());
    std::printf("timeline:\n");
    for (const auto& d : c->timeline) {
        // Indexed by the entry's kind, so the order of these words must follow the numbering of
        // the kinds, and a new kind needs a word here.
        static const char* const kWhat[] = {"set-attribute", "remove-attribute", "activate", "message", "variable", "console"};
        // The strings built inside the call live until the whole statement ends, which keeps their
        // c_str() pointers valid for printf. An entry at frame 30 that fires once starts "at frame
        // 30 once"; one timed at 1500 ms starts "at 1500ms". A zero target leaves out the "on"
        // part.
        std::printf("  at %s%s %s \"%s\"%s\n",
                    d.atFrame ? ("frame " + std::to_string(d.frame)).c_str() : (std::to_string(static_cast<int64_t>(d.ms)) + "ms").c_str(),
                    d.once ? " once" : "", kWhat[d.kind], Utf8(d.name).c_str(), d.target ? (" on " + Name(c->Find(d.target))).c_str() : "");
    }
    return 0;
}

// Loads the composition and has the engine write it back from the built objects, so the output
// depends on what was loaded and not on the layout of the input. An empty `out` means standard
// output.
int Format(const std::string& file, const std::string& out) {
    Engine engine;
    if (!Load(engine, file, true)) return 1;
    const std::string text = EngineControlSaveComposition(engine.context);
    if (out.empty()) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    // Replaces OUT whole: a temporary file beside it, flushed, then renamed.
    const std::string tmp = out + ".vmcomp-" + std::to_string(getpid()) + ".tmp";
    // The process id keeps two runs on the same OUT from sharing a temporary file, and staying in
    // the same folder lets the rename work within one file system.
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "vmcomp: %s: %s\n", tmp.c_str(), std::strerror(errno));
        return 1;
    }
    // The order matters: fflush hands the C library's buffer to the system, and only then can
    // fsync push all of it to the device. The first step that fails skips the rest.
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    // Saved at once, because fclose may change errno before the message is printed.
    const int err = errno;
    std::fclose(f);
    // The rename is tried only after a complete write. If it fails, errno is its own and is used
    // directly; otherwise the saved value names the cause. Either way the temporary file is
    // removed and OUT keeps its old content.
    if (!ok || std::rename(tmp.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "vmcomp: %s: %s\n", out.c_str(), std::strerror(ok ? errno : err));
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}

namespace {

// A render context drawing into PNG files: the two rasterizers as the player registers them,
// the first driver the player would choose, the level's render context, the first camera.
CKRenderContext* MakePngRenderContext(EngineContext* c, EngineLevel* level, const RunOptions& options) {
    EnginePluginManager* pm = EngineGetPluginManager();
    PluginManagerAddRasterizer(pm, D3D9Rasterizer());
    PluginManagerAddRasterizer(pm, EngineRasterizerOpenGL());
    EngineRenderManager* rm = EngineContextGetRenderManager(c);
    int driver = -1;
    // The loop ends at the first match, since driver is then no longer negative. A driver
    // qualifies when it is marked hardware, is not marked software and has at least one of the two
    // bits in 0x820.
    for (int i = 0; i < RenderManagerGetDriverCount(rm) && driver < 0; ++i) {
        const EngineDriverDescription* d = RenderManagerGetDriverDescription(rm, i);
        if (d && d->hardware != 0 && d->software == 0 && (d->caps & 0x820)) driver = i;
    }
    VxRect rect{0, 0, static_cast<float>(options.width), static_cast<float>(options.height)};
    // With no matching driver no context is asked for, and the null result leads to the same
    // message as a failed creation.
    CKRenderContext* rc = driver < 0 ? nullptr
                                     : RenderManagerCreateRenderContext(rm, nullptr, driver, &rect, false, -1, -1, -1, 0);
    if (!rc) {
        std::fprintf(stderr, "cannot make a render context of %dx%d\n", options.width, options.height);
        return nullptr;
    }
    // The folder must already exist; it is not created here. A link to a folder passes, since stat
    // follows links.
    struct stat st;
    if (stat(options.pngDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "%s: not a folder\n", options.pngDir.c_str());
        return nullptr;
    }
    RenderContextSetFrameDump(rc, options.pngDir, 1);
    LevelAddRenderContext(level, rc, 1);
    EngineObjectArray* cameras = EngineContextGetObjectListByClass(c, CKCID_CAMERA, 1);
    // The first camera in the list gives the view; without a camera the viewpoint is left as it
    // was.
    if (cameras && ObjectArrayGetCount(cameras) > 0)
        rc->AttachViewpointToCamera(static_cast<CKCamera*>(ObjectArrayGetObject(cameras, c, 0)));
    EngineDeleteObjectArray(cameras);
    return rc;
}

}  // namespace

// Load, level, optional render context, launch, reset and play come in this order, then the
// frames, then the logs. The logs are read from the context, so they must be printed while the
// engine still lives.
int Run(const std::string& file, const RunOptions& options) {
    Engine engine;
    if (!Load(engine, file)) return 1;
    EngineContext* c = engine.context;
    EngineLevel* level = EngineContextGetCurrentLevel(c);
    if (!level) {
        std::fprintf(stderr, "%s: the composition has no level to run\n", file.c_str());
        return 1;
    }
    CKRenderContext* rc = nullptr;
    if (!options.pngDir.empty()) {
        rc = MakePngRenderContext(c, level, options);
        if (!rc) return 1;
    }
    LevelLaunchScene(level, nullptr, 0, 1);
    EngineContextReset(c, 0);
    EngineContextPlay(c);
    for (int64_t i = 0; i < options.frames; ++i) {
        // The clock counts 10000 units per millisecond, and the cast drops the fraction. The
        // default 16.667 ms becomes 166666 units, so 60 frames fall 40 units (4 microseconds)
        // short of a second. The clock moves only here, before the engine processes the frame.
        plat::ClockAdvance(static_cast<LONGLONG>(options.msPerFrame * 10000.0));
        EngineContextProcess(c);
        if (rc) {
            // As the player's mono frame does.
            RenderContextClear(rc, 0, 0);
            RenderContextRender(rc, 0);
        }
    }
    if (rc) {
        std::printf("wrote %lld frames of %dx%d to %s\n", static_cast<long long>(RenderContextFramesDumped(rc)),
                    options.width, options.height, options.pngDir.c_str());
        // Fewer pictures than frames fails the run before any log is printed: 58 written of 60
        // gives status 1.
        if (RenderContextFramesDumped(rc) < options.frames) return 1;
    }
    std::printf("ran %lld frames of %.3f ms\n", static_cast<long long>(options.frames), options.msPerFrame);
    std::printf("console:\n");
    for (const auto& line : EngineControlConsole(c)) std::printf("  %s\n", Utf8(line).c_str());
    std::printf("timeline:\n");
    for (const auto& line : EngineControlTimelineLog(c)) std::printf("  %s\n", Utf8(line).c_str());
    std::printf("messages:\n");
    // Messages are grouped by receiver in object order, so frame numbers can go back when the next
    // receiver starts.
    for (EngineObjectId id : c->order) {
        if (!id) continue;
        for (const auto& m : EngineControlMessagesTo(c, id)) {
            const auto* mm = EngineContextGetMessageManager(c);
            std::printf("  frame %lld: \"%s\" to %s\n", static_cast<long long>(m.frame),
                        Utf8(mm->types[static_cast<size_t>(m.type)]).c_str(), Name(c->Find(id)).c_str());
        }
    }
    std::printf("sounds:\n");
    for (const auto& s : EngineControlSoundLog(c))
        std::printf("  frame %lld: %s volume %g\n", static_cast<long long>(s.frame), Name(c->Find(s.sound)).c_str(), s.volume);
    std::printf("level attributes at the end:\n");
    // Asked for again because the level may have changed while the composition ran.
    if ((level = EngineContextGetCurrentLevel(c)) != nullptr)
        for (const auto& a : level->Attributes()) {
            EngineAttributeManager::Type t;
            // An attribute whose type is not registered is left out; one without a parameter
            // prints its name alone.
            if (!c->attributes->Get(a.type, &t)) continue;
            const EngineParameter* p = ObjectGetAttributeParameter(level, a.type);
            std::printf("  \"%s\"%s\n", Utf8(t.name).c_str(), p ? (" = " + Utf8(ParameterGetValueAsText(p))).c_str() : "");
        }
    return 0;
}

}  // namespace vmcomp
