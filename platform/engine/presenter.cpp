// The X11 presenter: one X window per render context, sized to it and titled with the text of
// the render context's window, showing a 24-bit image of the window surface (XPutImage and
// XFlush) at each present. Built only when CMake finds Xlib (VELMORA_HAVE_X11).
#include "platform/engine/presenter.h"

#include <mutex>
#include <string>

#include "platform/engine/context.h"
#include "platform/engine/engine_render.h"
#include "platform/win32/settings.h"
#include "platform/win32/window.h"
#include "platform/win32/wstr.h"

#if VELMORA_HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>
#endif

namespace {

std::mutex g_displayMutex;
std::string g_displayName;   // empty: the DISPLAY of the environment
bool g_displayNameSet = false;

void Say(CKRenderContext* rc, const std::string& line) {
    if (rc && rc->context_) rc->context_->Console(line);
}

// The title: the text of the render context's window (code page 936) in UTF-8, else "Velmora".
std::string TitleOf(CKRenderContext* rc) {
    std::string title = "Velmora";
    if (!rc || !rc->window_) return title;
    char text[256] = {};
    int n = GetWindowTextA(static_cast<HWND>(rc->window_), text, static_cast<int>(sizeof text));
    std::u16string wide;
    std::string utf8;
    if (n > 0 && plat::Cp936ToUtf16(std::string_view(text, static_cast<size_t>(n)), wide) &&
        plat::Utf16ToUtf8(wide, utf8) && !utf8.empty())
        title = utf8;
    return title;
}

#if VELMORA_HAVE_X11

// Xlib's default error handler ends the process; a presenter only shows frames, so an error on
// its requests is ignored.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }
// A broken connection is reported by the presenter on the engine console (see ConnectionLost).
int QuietIOError(Display*) { return 0; }

class X11Presenter final : public engine_render::Presenter {
public:
    ~X11Presenter() override {
        if (image_) {
            image_->data = nullptr;   // the pixels are ours
            XDestroyImage(image_);
        }
        if (gc_) XFreeGC(display_, gc_);
        // On a connection the server dropped only what is held in this process is freed.
        if (window_ && !lost_) XDestroyWindow(display_, window_);
        if (colormap_ && !lost_) XFreeColormap(display_, colormap_);
        XCloseDisplay(display_);
    }

    // Null, with the reason in *why, when the display or a 24-bit visual is missing.
    static std::unique_ptr<X11Presenter> Open(const std::string& displayName, int w, int h,
                                              const std::string& title, std::string* why) {
        static std::once_flag once;
        std::call_once(once, [] {
            XSetErrorHandler(IgnoreXError);
            XSetIOErrorHandler(QuietIOError);
        });
        Display* d = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
        if (!d) {
            const char* env = displayName.empty() ? std::getenv("DISPLAY") : displayName.c_str();
            *why = std::string("cannot open the X display \"") + (env ? env : "") + "\"";
            return nullptr;
        }
        std::unique_ptr<X11Presenter> p(new X11Presenter(d));
        if (!p->Create(w, h, title)) {
            *why = "the X display has no 24-bit true-colour visual";
            return nullptr;
        }
        return p;
    }

    void Show(const engine_raster::Surface& s) override {
        if (lost_) return;
        if (s.width < 1 || s.height < 1 || s.pixels.size() != static_cast<size_t>(s.width) * s.height) return;
        if (s.width != width_ || s.height != height_) Resize(s.width, s.height);
        pixels_ = s.pixels;
        image_->data = reinterpret_cast<char*>(pixels_.data());
        Drain();
        XPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(width_),
                  static_cast<unsigned>(height_));
        XFlush(display_);
    }

    uint64_t WindowId() const override { return window_; }
    // Exposures the round trip brings in are answered (the image put again) before returning.
    void Sync() override {
        if (lost_) return;
        XSync(display_, False);
        if (lost_) return;
        Drain();
        if (lost_) return;
        XSync(display_, False);
    }
    bool Lost() const override { return lost_; }

private:
    explicit X11Presenter(Display* d) : display_(d) { XSetIOErrorExitHandler(display_, ConnectionLost, this); }

    // Called when the connection to the X server breaks (the server went away): instead of
    // Xlib's default, which ends the process, the presenter stops showing frames.
    static void ConnectionLost(Display*, void* self) { static_cast<X11Presenter*>(self)->lost_ = true; }

    bool Create(int w, int h, const std::string& title) {
        int screen = DefaultScreen(display_);
        XVisualInfo vi;
        if (!XMatchVisualInfo(display_, screen, 24, TrueColor, &vi) || vi.red_mask != 0xFF0000 ||
            vi.green_mask != 0xFF00 || vi.blue_mask != 0xFF)
            return false;
        visual_ = vi.visual;
        Window root = RootWindow(display_, screen);
        colormap_ = XCreateColormap(display_, root, visual_, AllocNone);
        XSetWindowAttributes a;
        std::memset(&a, 0, sizeof a);
        a.colormap = colormap_;
        a.background_pixel = 0;
        a.border_pixel = 0;
        a.event_mask = ExposureMask | StructureNotifyMask;
        window_ = XCreateWindow(display_, root, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, 24,
                                InputOutput, visual_, CWColormap | CWBackPixel | CWBorderPixel | CWEventMask, &a);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        XStoreName(display_, window_, Ascii(title).c_str());
        Atom utf8 = XInternAtom(display_, "UTF8_STRING", False);
        Atom netName = XInternAtom(display_, "_NET_WM_NAME", False);
        XChangeProperty(display_, window_, netName, utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        // Closing the window is not offered: it goes with its render context.
        Atom del = XInternAtom(display_, "WM_DELETE_WINDOW", False);
        XSetWMProtocols(display_, window_, &del, 1);
        Resize(w, h);
        XMapWindow(display_, window_);
        WaitMapped();
        return true;
    }

    static std::string Ascii(const std::string& s) {
        std::string out;
        for (unsigned char c : s) out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
        return out;
    }

    void Resize(int w, int h) {
        width_ = w;
        height_ = h;
        XSizeHints hints;
        std::memset(&hints, 0, sizeof hints);
        hints.flags = PMinSize | PMaxSize;
        hints.min_width = hints.max_width = w;
        hints.min_height = hints.max_height = h;
        XSetWMNormalHints(display_, window_, &hints);
        XResizeWindow(display_, window_, static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (image_) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
        pixels_.assign(static_cast<size_t>(w) * h, 0);
        image_ = XCreateImage(display_, visual_, 24, ZPixmap, 0, reinterpret_cast<char*>(pixels_.data()),
                              static_cast<unsigned>(w), static_cast<unsigned>(h), 32, w * 4);
        // The surface's words are little-endian 0xAARRGGBB in memory.
        image_->byte_order = LSBFirst;
        image_->bitmap_bit_order = LSBFirst;
        XInitImage(image_);
    }

    // Frames shown before the window is mapped are lost, so the first frame waits (two seconds at
    // most, for a window manager that is slow to map it).
    void WaitMapped() {
        XFlush(display_);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!mapped_) {
            if (!XPending(display_)) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
                if (left.count() <= 0) return;
                pollfd fd{ConnectionNumber(display_), POLLIN, 0};
                if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) return;
            }
            Drain();
        }
    }

    void Drain() {
        while (!lost_ && XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (e.type == MapNotify) mapped_ = true;
            if (e.type == UnmapNotify) mapped_ = false;
            if (e.type == Expose && e.xexpose.count == 0 && image_)
                XPutImage(display_, window_, gc_, image_, 0, 0, 0, 0, static_cast<unsigned>(width_),
                          static_cast<unsigned>(height_));
        }
    }

    Display* display_;
    Visual* visual_ = nullptr;
    Colormap colormap_ = 0;
    Window window_ = 0;
    GC gc_ = nullptr;
    XImage* image_ = nullptr;
    std::vector<uint32_t> pixels_;
    int width_ = 0, height_ = 0;
    bool mapped_ = false;
    bool lost_ = false;
};

#endif

}  // namespace

void EngineRenderControlSetX11Display(const char* name) {
    std::lock_guard<std::mutex> lock(g_displayMutex);
    g_displayNameSet = name != nullptr;
    g_displayName = name ? name : "";
}

uint64_t RenderContextPresenterWindow(const CKRenderContext* rc) {
    return rc && rc->presenter_ ? rc->presenter_->WindowId() : 0;
}

bool RenderContextSyncPresenter(CKRenderContext* rc) {
    if (!rc || !rc->presenter_) return false;
    rc->presenter_->Sync();
    return true;
}

std::unique_ptr<engine_render::Presenter> engine_render::MakePresenter(CKRenderContext* rc) {
    std::string mode = plat::GetSettingOr("VELMORA_DISPLAY", "");
    if (mode.empty() || mode == "none") return nullptr;
    if (mode != "x11") {
        Say(rc, "VELMORA_DISPLAY: unknown value \"" + mode + "\" (x11 or none); running headless");
        return nullptr;
    }
#if VELMORA_HAVE_X11
    std::string name;
    {
        std::lock_guard<std::mutex> lock(g_displayMutex);
        if (g_displayNameSet) name = g_displayName;
    }
    std::string why;
    auto p = X11Presenter::Open(name, rc->width_, rc->height_, TitleOf(rc), &why);
    if (!p) Say(rc, "VELMORA_DISPLAY=x11: " + why + "; running headless");
    return p;
#else
    (void)TitleOf;
    Say(rc, "VELMORA_DISPLAY=x11: this build has no X11 presenter; running headless");
    return nullptr;
#endif
}
