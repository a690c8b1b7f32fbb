// The commands of vmarc and what they share: the parsed options, the usage error, and how a
// run ends. Each command reads its arguments from Options, reports its own failures and
// answers the tool's exit status.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tools/vmarc/framework.h"
#include "tools/vmarc/progress.h"

namespace vmarc {

// The options and arguments after the command, as ParseOptions found them.
struct Options {
    bool compact = false;
    bool progress = false;
    std::optional<INT> level;
    std::optional<std::string> keyFile;
    std::vector<std::string> arguments;
};

// Writes "vmarc: <message>" and the usage of `command` (or a pointer to --help when it is null
// or unknown) to standard error. Answers kExitUsage.
int UsageError(const std::string& message, const char* command);

// Progress is shown when asked for and whenever standard error is a terminal.
inline bool ShowProgress(const Options& options) { return options.progress || isatty(STDERR_FILENO) == 1; }

// Ends the progress display of a run: kExitOk when `ok` and nothing failed, else kExitFailed.
inline int FinishRun(Progress& progress, bool ok) {
    progress.Finish();
    return ok && !progress.Failed() ? kExitOk : kExitFailed;
}

// create [--compact] [--level N] [--key-file FILE] [--progress] ARCHIVE FOLDER
int RunCreate(const Options& options);
// list ARCHIVE
int RunList(const Options& options);
// extract [--key-file FILE] [--progress] ARCHIVE FOLDER
int RunExtract(const Options& options);
// check [--key-file FILE] [--progress] ARCHIVE
int RunCheck(const Options& options);
// cat [--key-file FILE] ARCHIVE PATH
int RunCat(const Options& options);

}  // namespace vmarc
