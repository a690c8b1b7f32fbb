// The scan vmarc create makes of a host folder before packing it: every entry that can never
// reach the archive (a name no archive holds, a broken link, a socket, FIFO or device), found
// the way the host listing and the walk that packs the folder will meet them, so the tool can
// name each one instead of losing it without a word. Single-threaded; reads the host only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace vmarc {

// How the walk that packs the folder moves, so the scan reaches the same directories.
struct WalkRules {
    // True: each directory is entered once per walk (the framework's save and pack), so a
    // second way to it through a link is not taken. False: only a directory that is its own
    // ancestor is passed over (the tool's file-by-file walk).
    bool enterOnce = false;
    // A directory this many levels below the top, or deeper, is not entered.
    int depthLimit = 0;
    // Entries whose path is longer are refused by the walk (which says so itself).
    size_t pathLimit = 0;
    // Units the walk counts in a path beyond the components and the '/' between them.
    size_t pathExtra = 0;
    // The walk takes no more entries than this.
    size_t entryLimit = SIZE_MAX;

    // The framework's save and pack of a host folder.
    static WalkRules FrameworkCopy();
    // The tool's own walk (create with --level or --key-file).
    static WalkRules ToolWalk();
};

// One entry the archive will not hold.
struct LeftOut {
    std::string shown;   // the host path for messages (ShownHostPath)
    std::string reason;  // why, in a few words
};

struct ScanResult {
    // In the order the walk meets them.
    std::vector<LeftOut> leftOut;
    // Paths below the top ('/' between components) of the left-out entries the host listing
    // still shows (broken links, special files): the walk must pass over these itself.
    std::set<std::u16string> passOver;
};

// Scans the host directory `folder` (an absolute path, no trailing '/') as a walk under `rules`
// meets it. Entries the host listing never shows are reported wherever they lie, and those it
// shows only when the walk takes them; directories are entered as the walk enters them (links
// followed, loops and repeats not entered). A directory that cannot be read is reported as
// leaving out what it holds.
ScanResult ScanHostFolder(const std::string& folder, const WalkRules& rules);

// A host path for messages: UTF-8 kept, '\' shown as "\\", control bytes and bytes that are
// not UTF-8 as "\xHH", so every name shows and no two names look alike.
std::string ShownHostPath(const std::string& path);

}  // namespace vmarc
