#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/engine/context.h"
#include "platform/engine/engine_control.h"
#include "platform/engine/engine_render.h"
#include "platform/win32/settings.h"
#include "platform/win32/window.h"

#if VELMORA_HAVE_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

// A bench with the software "OpenGL 1.5" rasterizer and VELMORA_DISPLAY set as a case says.
struct PresenterBench {
    EngineTestBench bench{{}};
    EngineRenderManager* rm = nullptr;
    explicit PresenterBench(const char* display) {
        if (display)
            plat::SetSettingOverride("VELMORA_DISPLAY", display);
        else
            plat::SetSettingOverride("VELMORA_DISPLAY", "");
        PluginManagerAddRasterizer(EngineGetPluginManager(), EngineRasterizerOpenGL());
        rm = EngineContextGetRenderManager(bench.Context());
    }
    ~PresenterBench() {
        plat::ClearSettingOverride("VELMORA_DISPLAY");
        EngineRenderControlSetX11Display(nullptr);
        EngineRenderControlResetHooks();
    }
    CKRenderContext* Make(int w, int h, void* window = nullptr) {
        VxRect r{0, 0, static_cast<float>(w), static_cast<float>(h)};
        return RenderManagerCreateRenderContext(rm, window, 0, &r, false, -1, -1, -1, 0);
    }
    std::vector<std::string> Console() { return EngineControlConsole(bench.Context()); }
};

// Fills the back buffer with a pattern that differs in every channel from pixel to pixel.
void Paint(CKRenderContext* rc, uint32_t seed) {
    engine_raster::Surface& s = RenderContextGetRasterizerContext(rc)->backBuffer;
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x)
            s.pixels[static_cast<size_t>(y) * s.width + x] =
                0xFF000000u | ((x * 5 + seed) & 0xFF) << 16 | ((y * 7 + seed * 3) & 0xFF) << 8 | ((x ^ y ^ seed) & 0xFF);
}

}  // namespace

// Every way of asking for no window, or for one that cannot be had, leaves the render context
// headless and drawing; only a value that cannot be honoured says so, once.
TEST(Presenter, HeadlessCases) {
    struct Case {
        const char* value;
        const char* display;   // the X display the presenter is pointed at
        const char* line;      // what the console says, or null for nothing
    } cases[] = {
        {nullptr, nullptr, nullptr},
        {"none", nullptr, nullptr},
        {"X11 please", nullptr, "unknown value \"X11 please\""},
#if VELMORA_HAVE_X11
        {"x11", "/nonexistent/velmora-display:0", "cannot open the X display \"/nonexistent/velmora-display:0\""},
#else
        {"x11", nullptr, "this build has no X11 presenter"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        PresenterBench b(c.value);
        if (c.display) EngineRenderControlSetX11Display(c.display);
        CKRenderContext* rc = b.Make(16, 8);
        ASSERT_NE(rc, nullptr);
        EXPECT_EQ(RenderContextPresenterWindow(rc), 0u);
        EXPECT_FALSE(RenderContextSyncPresenter(rc));
        Paint(rc, 1);
        ASSERT_EQ(RenderContextPresent(rc, 0), ENGINE_OK);
        EXPECT_EQ(rc->PresentCount(), 1);
        EXPECT_EQ(rc->WindowSurface().pixels, RenderContextGetRasterizerContext(rc)->backBuffer.pixels);
        std::vector<std::string> console = b.Console();
        if (!c.line) {
            EXPECT_TRUE(console.empty());
        } else {
            ASSERT_EQ(console.size(), 1u);
            EXPECT_NE(console[0].find(c.line), std::string::npos) << console[0];
            EXPECT_NE(console[0].find("headless"), std::string::npos) << console[0];
        }
    }
}

#if VELMORA_HAVE_X11

namespace {

std::string FindOnPath(const char* program) {
    const char* path = std::getenv("PATH");
    std::string all = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string candidate = all.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "";
}

// An Xvfb of the test's own on a free display number (Xvfb picks it and writes it to a pipe).
class Xvfb {
public:
    explicit Xvfb(const std::string& program) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            std::string fd = std::to_string(fds[1]);
            execl(program.c_str(), program.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "320x240x24",
                  "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return;
        }
        // The number comes once the server accepts connections; a server that fails closes the pipe.
        std::string number;
        for (;;) {
            pollfd p{fds[0], POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            char c;
            if (read(fds[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        close(fds[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            waitpid(pid_, &status, 0);
        }
    }
    const std::string& Name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

int g_xErrors = 0;
int CountXError(Display*, XErrorEvent*) {
    ++g_xErrors;
    return 0;
}

class PresenterX11 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string program = FindOnPath("Xvfb");
        if (program.empty()) GTEST_SKIP() << "Xvfb is not installed: the X11 presenter is not tested here";
        server_ = std::make_unique<Xvfb>(program);
        ASSERT_FALSE(server_->Name().empty()) << "Xvfb did not start";
        display_ = XOpenDisplay(server_->Name().c_str());
        ASSERT_NE(display_, nullptr) << server_->Name();
        EngineRenderControlSetX11Display(server_->Name().c_str());
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
    }

    // Reads the window back and compares every pixel with the render context's window surface.
    void ExpectWindowShowsSurface(CKRenderContext* rc) {
        ASSERT_TRUE(RenderContextSyncPresenter(rc));
        Window w = static_cast<Window>(RenderContextPresenterWindow(rc));
        const engine_raster::Surface& s = rc->WindowSurface();
        Window root;
        int x, y;
        unsigned width, height, border, depth;
        ASSERT_TRUE(XGetGeometry(display_, w, &root, &x, &y, &width, &height, &border, &depth));
        ASSERT_EQ(static_cast<int>(width), s.width);
        ASSERT_EQ(static_cast<int>(height), s.height);
        XImage* img = XGetImage(display_, w, 0, 0, width, height, AllPlanes, ZPixmap);
        ASSERT_NE(img, nullptr);
        int wrong = 0;
        for (int py = 0; py < s.height; ++py)
            for (int px = 0; px < s.width; ++px)
                if ((XGetPixel(img, px, py) & 0xFFFFFF) != (s.At(px, py) & 0xFFFFFF)) ++wrong;
        XDestroyImage(img);
        EXPECT_EQ(wrong, 0);
    }

    // True once the server no longer knows window `w`. The presenter's connection closes on its
    // own socket, so its last requests may still be on the way: ask again, a round trip at a time.
    bool WindowGoes(Window w) {
        auto* previous = XSetErrorHandler(CountXError);
        bool gone = false;
        for (int i = 0; i < 100000 && !gone; ++i) {
            g_xErrors = 0;
            XWindowAttributes attributes;
            XGetWindowAttributes(display_, w, &attributes);
            XSync(display_, False);
            gone = g_xErrors > 0;
        }
        XSetErrorHandler(previous);
        return gone;
    }

    std::unique_ptr<Xvfb> server_;
    Display* display_ = nullptr;
};

}  // namespace

TEST_F(PresenterX11, EachPresentIsShownInAWindowTitledAfterTheRenderContextsWindow) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "PresenterTestClass";
    RegisterClassA(&wc);
    HWND hwnd = CreateWindowExA(0, "PresenterTestClass", "Cabinet view", WS_POPUP, 0, 0, 64, 48, nullptr, nullptr,
                                nullptr, nullptr);
    ASSERT_NE(hwnd, nullptr);
    {
        PresenterBench b("x11");
        CKRenderContext* rc = b.Make(64, 48, hwnd);
        ASSERT_NE(rc, nullptr);
        Window w = static_cast<Window>(RenderContextPresenterWindow(rc));
        ASSERT_NE(w, 0u);
        EXPECT_TRUE(b.Console().empty());
        char* name = nullptr;
        ASSERT_TRUE(XFetchName(display_, w, &name));
        EXPECT_STREQ(name, "Cabinet view");
        XFree(name);

        for (uint32_t frame = 1; frame <= 3; ++frame) {
            SCOPED_TRACE(frame);
            Paint(rc, frame * 40);
            ASSERT_EQ(RenderContextPresent(rc, 0), ENGINE_OK);
            ExpectWindowShowsSurface(rc);
        }
        // The window follows the render context's size.
        ASSERT_EQ(RenderContextResize(rc, 0, 0, 80, 30, 0), ENGINE_OK);
        Paint(rc, 7);
        ASSERT_EQ(RenderContextPresent(rc, 0), ENGINE_OK);
        ExpectWindowShowsSurface(rc);

        // The window goes with its render context.
        ASSERT_EQ(RenderManagerDestroyRenderContext(b.rm, rc), ENGINE_OK);
        EXPECT_TRUE(WindowGoes(w));
    }
    DestroyWindow(hwnd);
    UnregisterClassA("PresenterTestClass", nullptr);
}

TEST_F(PresenterX11, EveryRenderContextHasItsOwnWindowAndAnUncoveredWindowIsDrawnAgain) {
    PresenterBench b("x11");
    CKRenderContext* first = b.Make(24, 16);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(RenderContextPresenterWindow(first), 0u);
    char* name = nullptr;
    ASSERT_TRUE(XFetchName(display_, static_cast<Window>(RenderContextPresenterWindow(first)), &name));
    EXPECT_STREQ(name, "Velmora");
    XFree(name);
    Paint(first, 3);
    ASSERT_EQ(RenderContextPresent(first, 0), ENGINE_OK);
    ExpectWindowShowsSurface(first);

    // Without a window manager both windows open at the same place: the second covers the first.
    CKRenderContext* second = b.Make(40, 20);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(RenderContextPresenterWindow(second), 0u);
    EXPECT_NE(RenderContextPresenterWindow(first), RenderContextPresenterWindow(second));
    Paint(second, 90);
    ASSERT_EQ(RenderContextPresent(second, 0), ENGINE_OK);
    ExpectWindowShowsSurface(second);

    // Uncovered, the first window shows its last present again without a new one.
    Window covering = static_cast<Window>(RenderContextPresenterWindow(second));
    ASSERT_EQ(RenderManagerDestroyRenderContext(b.rm, second), ENGINE_OK);
    ASSERT_TRUE(WindowGoes(covering));
    ExpectWindowShowsSurface(first);
}

// The X server going away ends neither the process nor the drawing: one console line, then
// headless.
TEST_F(PresenterX11, AServerThatGoesAwayLeavesTheRenderContextHeadless) {
    PresenterBench b("x11");
    CKRenderContext* rc = b.Make(32, 24);
    ASSERT_NE(rc, nullptr);
    ASSERT_NE(RenderContextPresenterWindow(rc), 0u);
    Paint(rc, 5);
    ASSERT_EQ(RenderContextPresent(rc, 0), ENGINE_OK);
    ExpectWindowShowsSurface(rc);
    XCloseDisplay(display_);
    display_ = nullptr;
    server_.reset();   // stops the server
    for (int frame = 0; frame < 3; ++frame) {
        Paint(rc, 9 + frame);
        ASSERT_EQ(RenderContextPresent(rc, 0), ENGINE_OK);
    }
    EXPECT_EQ(rc->PresentCount(), 4);
    EXPECT_EQ(rc->WindowSurface().pixels, RenderContextGetRasterizerContext(rc)->backBuffer.pixels);
    EXPECT_EQ(RenderContextPresenterWindow(rc), 0u);
    std::vector<std::string> console = b.Console();
    ASSERT_EQ(console.size(), 1u);
    EXPECT_NE(console[0].find("went away"), std::string::npos) << console[0];
}

#else

TEST(PresenterX11, NotBuilt) { GTEST_SKIP() << "built without Xlib: the X11 presenter is not in this build"; }

#endif
