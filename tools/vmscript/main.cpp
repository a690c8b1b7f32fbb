// vmscript: runs a script file with the framework the way a game's script author meets it. It
// makes the framework object, opens the framework log, loads the script with the script system
// (which runs its top level) and may then call one of its functions with text arguments, printing
// what the function answers. The script sees exactly what a game's scripts see ("cf", "log",
// "script" and the rest of the framework's objects); the tool publishes nothing of its own.
//
// Exit status: 0 success, 1 the script did not load or the call failed (the script's report
// lines say why), 2 bad usage. The tool's own messages go to standard error as
// "vmscript: <what>".
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "framework/include/velmora/report.h"
#include "framework/include/velmora/script.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/wstr.h"
#include "tools/vmscript/log_file.h"
#include "tools/vmscript/value_text.h"

namespace vmscript {

namespace {

using plat::com::ComPtr;

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

constexpr char kSynopsis[] = "usage: vmscript [--log FILE] [--call FUNCTION [TEXT...]] SCRIPT\n";

constexpr char kHelp[] =
    "\n"
    "Runs the script file SCRIPT with the Velmora framework, as a game's scripts run: its top\n"
    "level runs when it loads, with the framework's objects (\"cf\", \"log\", \"script\" ...).\n"
    "\n"
    "  --log FILE            write the framework log to FILE (appended to when it exists);\n"
    "                        without it the log goes to a temporary file whose lines are copied\n"
    "                        to standard error, as UTF-8, when the run ends\n"
    "  --call FUNCTION       then call the script's function FUNCTION, with each TEXT as one\n"
    "                        string argument, and print its answer on standard output: a\n"
    "                        string as it is, a number as the script writes it, true or false;\n"
    "                        nothing for undefined or null\n"
    "  --help                show this text\n"
    "\n"
    "SCRIPT may be UTF-16 with a byte-order mark, UTF-8 with one, or in the ANSI code page\n"
    "(VELMORA_ANSI_CODEPAGE, 936 unless set). A script runs at most VELMORA_SCRIPT_TIMEOUT_MS\n"
    "milliseconds (10000 unless set) at a time.\n"
    "\n"
    "Exit status: 0 success, 1 the script did not load or the call failed (the log's\n"
    "\"Script: FILE(LINE) : MESSAGE\" line says why), 2 bad usage.\n";

struct Options {
    std::string logFile;     // empty: a temporary log copied to standard error
    bool call = false;
    std::string function;
    std::vector<std::string> texts;
    std::string script;
};

int UsageError(const std::string& message) {
    std::fprintf(stderr, "vmscript: %s\n%sTry 'vmscript --help'.\n", message.c_str(), kSynopsis);
    return kExitUsage;
}

void Say(const std::string& message) { std::fprintf(stderr, "vmscript: %s\n", message.c_str()); }

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// Reads the command line into *options. -1 when it is good, else the exit status (after --help
// or a usage message).
int ParseArguments(int argc, char** argv, Options* options) {
    bool haveLog = false;
    std::vector<std::string> rest;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf("%s%s", kSynopsis, kHelp);
            return kExitOk;
        }
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--log" || arg.rfind("--log=", 0) == 0) {
            if (haveLog) return UsageError("--log given twice");
            if (arg == "--log") {
                if (i + 1 >= argc) return UsageError("option needs a value: --log");
                options->logFile = argv[++i];
            } else {
                options->logFile = arg.substr(6);
            }
            if (options->logFile.empty()) return UsageError("option needs a value: --log");
            haveLog = true;
            continue;
        }
        if (arg == "--call") {
            if (i + 1 >= argc) return UsageError("option needs a value: --call");
            options->call = true;
            options->function = argv[++i];
            if (options->function.empty()) return UsageError("--call needs a function name");
            // Everything after the function name is its texts, the last argument the script.
            ++i;
            break;
        }
        if (arg.size() > 1 && arg[0] == '-') return UsageError("unknown option: " + arg);
        break;
    }
    for (; i < argc; ++i) rest.emplace_back(argv[i]);
    if (rest.empty()) return UsageError("no SCRIPT given");
    options->script = rest.back();
    rest.pop_back();
    if (!options->call && !rest.empty()) return UsageError("unexpected argument: " + rest.front());
    options->texts = std::move(rest);
    return -1;
}

// The absolute host path of `arg` with its links resolved: the whole path when it exists, else
// its directory and last component. False (errno set) when neither resolves.
bool ResolveHostPath(const std::string& arg, bool mayBeMissing, std::string* out) {
    char resolved[PATH_MAX];
    if (realpath(arg.c_str(), resolved) != nullptr) {
        *out = resolved;
        return true;
    }
    if (!mayBeMissing || errno != ENOENT) return false;
    const size_t slash = arg.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : arg.substr(0, slash);
    const std::string name = slash == std::string::npos ? arg : arg.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || realpath(parent.c_str(), resolved) == nullptr) return false;
    *out = std::string(resolved) + (std::strcmp(resolved, "/") == 0 ? "" : "/") + name;
    return true;
}

// The framework path of a host file: the framework reaches the host through its "com" mount.
bool FrameworkPath(const std::string& hostPath, std::u16string* out) {
    std::u16string wide;
    if (!plat::Utf8ToUtf16(hostPath, wide)) return false;
    *out = u"com:" + wide;
    return true;
}

// What one run leaves: its exit status, the answer to print and the tool's closing message.
struct Outcome {
    int status = kExitOk;
    std::string answer;   // printed on standard output, with a line end, when `printed`
    bool printed = false;
    std::string message;  // the tool's closing message on standard error, when not empty
};

// Runs the script with the framework, its log opened at the host file `logPath`. Every framework
// object is released before it returns, so the log has written out every line.
Outcome RunScript(const Options& options, const std::string& logPath, const std::u16string& logFrameworkPath,
                  const std::u16string& scriptPath) {
    Outcome outcome;
    ComPtr<IVelmora> framework;
    HRESULT hr = VelmoraCreate(framework.ReleaseAndGetAddressOf());
    if (FAILED(hr)) {
        return {kExitFailed, {}, false, "cannot start the framework (" + Hex(hr) + ")"};
    }
    ComPtr<ICoReport> log;
    ComPtr<ICoScriptSystem> system;
    hr = framework->QueryInterface(IID_ICoReport, reinterpret_cast<void**>(log.ReleaseAndGetAddressOf()));
    if (SUCCEEDED(hr)) {
        hr = framework->QueryInterface(IID_ICoScriptSystem, reinterpret_cast<void**>(system.ReleaseAndGetAddressOf()));
    }
    if (FAILED(hr)) return {kExitFailed, {}, false, "the framework has no log or script system (" + Hex(hr) + ")"};
    hr = log->Create(logFrameworkPath.c_str());
    if (FAILED(hr)) return {kExitFailed, {}, false, "cannot open the log " + logPath + " (" + Hex(hr) + ")"};

    ComPtr<ICoScript> script;
    hr = system->LoadScript(script.ReleaseAndGetAddressOf(), scriptPath.c_str(), 0);
    if (FAILED(hr)) {
        return {kExitFailed, {}, false, options.script + ": the script did not load (" + Hex(hr) + ")"};
    }
    if (options.call) {
        // The log writes its lines from a queue: reopening it writes out what loading queued, so
        // the file's size then marks where the call's lines begin.
        log->Create(logFrameworkPath.c_str());
        const std::uint64_t callStart = HostFileSize(logPath);
        for (const std::string& text : options.texts) {
            std::u16string wide;
            plat::Utf8ToUtf16(text, wide);  // checked when the arguments were read
            script->PushUCString(wide.c_str());
        }
        const CoJSValue result = script->CallFunction(options.function.c_str());
        const ShownValue shown = ShowValue(script.Get(), result);
        switch (shown.kind) {
            case ShownValue::Kind::kText:
            case ShownValue::Kind::kNumber:
            case ShownValue::Kind::kBoolean:
                outcome.answer = shown.text;
                outcome.printed = true;
                break;
            case ShownValue::Kind::kOther:
                outcome.message = options.function + " answered " + shown.text + ", which has no text to print";
                break;
            case ShownValue::Kind::kNothing: {
                // A failing call answers undefined and writes its report line; a function that
                // merely answers nothing writes none.
                log->Create(logFrameworkPath.c_str());
                if (HasScriptReport(ReadLogText(logPath, callStart))) {
                    outcome.status = kExitFailed;
                    outcome.message = options.script + ": the call of " + options.function + " failed";
                }
                break;
            }
        }
    }
    script.Reset();
    system.Reset();
    log.Reset();
    framework.Reset();
    return outcome;
}

int Main(int argc, char** argv) {
    Options options;
    const int parsed = ParseArguments(argc, argv, &options);
    if (parsed >= 0) return parsed;
    for (const std::string& text : options.texts) {
        std::u16string wide;
        if (!plat::Utf8ToUtf16(text, wide)) return UsageError("an argument is not valid UTF-8: " + text);
    }

    std::string scriptHost;
    if (!ResolveHostPath(options.script, false, &scriptHost)) {
        Say(options.script + ": " + std::strerror(errno));
        return kExitFailed;
    }
    std::u16string scriptPath;
    if (!FrameworkPath(scriptHost, &scriptPath)) {
        Say(options.script + ": the name is not valid UTF-8");
        return kExitFailed;
    }

    const bool temporary = options.logFile.empty();
    std::string logHost;
    if (temporary ? !MakeTemporaryLog(&logHost) : !ResolveHostPath(options.logFile, true, &logHost)) {
        Say((temporary ? std::string("cannot make a temporary log") : options.logFile) + ": " + std::strerror(errno));
        return kExitFailed;
    }
    if (temporary) RemoveOnSignal(logHost);
    std::u16string logPath;
    if (!FrameworkPath(logHost, &logPath)) {
        if (temporary) {
            ForgetTemporaryLog();
            unlink(logHost.c_str());
        }
        Say(options.logFile + ": the name is not valid UTF-8");
        return kExitFailed;
    }
    const std::uint64_t logStart = HostFileSize(logHost);

    Outcome outcome = RunScript(options, logHost, logPath, scriptPath);

    if (temporary) {
        const std::string lines = ReadLogText(logHost, logStart);
        std::fwrite(lines.data(), 1, lines.size(), stderr);
        ForgetTemporaryLog();
        unlink(logHost.c_str());
    } else if (outcome.status != kExitOk && !outcome.message.empty()) {
        outcome.message += "; the log is " + options.logFile;
    }
    if (!outcome.message.empty()) Say(outcome.message);
    if (outcome.printed) {
        outcome.answer += '\n';
        std::fwrite(outcome.answer.data(), 1, outcome.answer.size(), stdout);
    }
    return std::fflush(stdout) == 0 ? outcome.status : kExitFailed;
}

}  // namespace

}  // namespace vmscript

int main(int argc, char** argv) { return vmscript::Main(argc, argv); }
