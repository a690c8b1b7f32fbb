// vmcomp: the composition tool for people who author games. It checks compositions (each error
// as FILE:LINE:COLUMN: cause), dumps what the engine builds from one, writes its canonical form,
// and runs one headless as the player does, on the manual clock, printing the console, message,
// sound and timeline logs. It starts the engine stand-in with the engine modules the player
// registers (not the player's own blocks, so their behaviours are left out with a console line).
//
// Exit status: 0 success, 1 a composition failed, 2 bad usage.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/engine/engine.h"
#include "platform/engine/engine_control.h"
#include "platform/engine/module_setup.h"
#include "platform/win32/clock.h"
#include "platform/win32/wstr.h"
#include "tools/vmcomp/commands.h"

namespace vmcomp {
namespace {

// Printed to standard output for help, and to standard error after the cause of a usage error.
const char kUsage[] =
    "usage: vmcomp COMMAND [OPTIONS] ARGUMENTS\n"
    "\n"
    "Checks, shows, normalises and runs engine compositions (text format VMCOMP 1).\n"
    "\n"
    "commands:\n"
    "  vmcomp check FILE...\n"
    "      Opens each FILE; prints each error as FILE:LINE:COLUMN: cause.\n"
    "  vmcomp dump FILE\n"
    "      Loads FILE and prints what the engine built: ids, classes, names, scenes, behaviours\n"
    "      with their pins and links, and the timeline.\n"
    "  vmcomp format FILE [-o OUT]\n"
    "      Writes the canonical form of FILE to standard output, or to OUT (replaced whole).\n"
    "  vmcomp run FILE|- [--frames N] [--ms-per-frame M] [--png DIR [--size WxH]]\n"
    "      Loads FILE (- reads standard input) as the player does, launches its level, resets\n"
    "      and plays it, then runs N frames (default 60), M milliseconds apart (default 16.667)\n"
    "      on the engine's clock; prints the console, message, sound and timeline logs. With\n"
    "      --png each frame is also rendered (W x H, default 800x600) to DIR/frame-000001.png ...\n"
    "  vmcomp --help\n"
    "\n"
    "Exit status: 0 success, 1 a composition failed, 2 bad usage.\n";

// Returns the exit status for bad usage, so main can report and leave in one statement.
int Usage(const char* why) {
    std::fprintf(stderr, "vmcomp: %s\n%s", why, kUsage);
    return 2;
}

// Accepts a number only when strtod uses the whole string: "12x" stops at the x and fails, and an
// empty string fails because nothing was read. The range test is written as a negation so that NaN
// fails too. On failure *out keeps its value.
bool ParseNumber(const char* s, double lo, double hi, double* out) {
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older value would look like
    // a failure.
    errno = 0;
    const double v = std::strtod(s, &end);
    if (errno || end == s || *end || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

}  // namespace

// Starts the engine with the player's engine modules and makes a headless context.
Engine::Engine() {
    // Made manual before the engine starts, so that from its start the engine sees a time that
    // moves only through ClockAdvance.
    plat::ClockSetManual(true);
    EngineStartUp();
    EnginePluginManager* pm = EngineGetPluginManager();
    PluginManagerAddRasterizer(pm, EngineRasterizerDirectX9());
    PluginManagerAddRasterizer(pm, EngineRasterizerOpenGL());
    EngineRegisterStandInModules(pm);
    // A null context is the sign of failure that the commands test for, as a constructor returns
    // no status.
    if (EngineCreateContext(&context, nullptr, 0) != ENGINE_OK) context = nullptr;
}

// Shuts the engine down while the clock is still manual, then gives the process its normal clock
// back.
Engine::~Engine() {
    EngineShutdown();
    plat::ClockSetManual(false);
}

// Converts through UTF-16. If either step fails, the whole text becomes a single "?", not just the
// character at fault.
std::string Utf8(const std::string& cp936) {
    std::u16string wide;
    std::string out;
    if (plat::Cp936ToUtf16(cp936, wide) && plat::Utf16ToUtf8(wide, out)) return out;
    return "?";
}

// Appends to *bytes, so the caller passes an empty string. On a failure part way, *bytes may hold
// what was read so far.
bool ReadInput(const std::string& path, std::string* bytes, std::string* error) {
    std::FILE* f = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        bytes->append(buf, n);
        // Tested after each piece, so at most one buffer is held beyond the limit. An input of
        // exactly 268435456 bytes still passes.
        if (bytes->size() > 256u * 1024 * 1024) {
            *error = "larger than 256 MiB";
            if (f != stdin) std::fclose(f);
            return false;
        }
    }
    // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
    // before the file is closed.
    const bool bad = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (bad) *error = "read error";
    return !bad;
}

}  // namespace vmcomp

int main(int argc, char** argv) {
    using namespace vmcomp;
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty()) return Usage("no command given");
    const std::string command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    std::vector<std::string> files;
    RunOptions run;
    std::string out;
    // An option counts only with its own command: "dump --frames 3" falls through to the unknown
    // option message.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the next argument and moves i past it, so the loop does not read it again as an
        // option or file. Null when nothing follows.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= args.size()) return nullptr;
            (void)name;
            return args[++i].c_str();
        };
        if (a == "--frames" && command == "run") {
            const char* v = value("--frames");
            double n;
            // Comparing with the truncated value refuses fractions: 2.5 becomes 2 and differs. The
            // upper bound is checked first, which keeps the cast in range.
            if (!v || !ParseNumber(v, 0, 10000000, &n) || n != static_cast<int64_t>(n)) return Usage("--frames needs a whole number of frames");
            run.frames = static_cast<int64_t>(n);
        } else if (a == "--ms-per-frame" && command == "run") {
            const char* v = value("--ms-per-frame");
            if (!v || !ParseNumber(v, 0, 3600000, &run.msPerFrame)) return Usage("--ms-per-frame needs a number of milliseconds");
        } else if (a == "--png" && command == "run") {
            const char* v = value("--png");
            // An empty folder name is refused because an empty pngDir tells Run not to render.
            if (!v || !*v) return Usage("--png needs a folder");
            run.pngDir = v;
        } else if (a == "--size" && command == "run") {
            const char* v = value("--size");
            int w = 0, h = 0;
            char tail = 0;
            // The extra %c catches trailing text: "800x600" converts two fields, "800x600px" three
            // and "800x" one, and only two is accepted.
            if (!v || std::sscanf(v, "%dx%d%c", &w, &h, &tail) != 2 || w < 1 || h < 1 || w > 4096 || h > 4096)
                return Usage("--size needs WxH, each 1 to 4096");
            run.width = w;
            run.height = h;
        } else if (a == "-o" && command == "format") {
            const char* v = value("-o");
            if (!v) return Usage("-o needs a file name");
            out = v;
        } else if (a.size() > 1 && a[0] == '-' && a != "-") {
            // A lone "-" does not come here; it is kept as a file name and ReadInput takes it as
            // standard input.
            return Usage(("unknown option " + a).c_str());
        } else {
            files.push_back(a);
        }
    }
    // The command name is checked only after the options, so an unknown command with an unknown
    // option is reported for the option.
    if (command == "check") {
        if (files.empty()) return Usage("check needs at least one FILE");
        return Check(files);
    }
    if (command == "dump" || command == "format" || command == "run") {
        if (files.size() != 1) return Usage((command + " needs one FILE").c_str());
        if (command == "dump") return Dump(files[0]);
        if (command == "format") return Format(files[0], out);
        return Run(files[0], run);
    }
    return Usage(("unknown command " + command).c_str());
}
