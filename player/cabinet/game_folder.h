// The game-folder rule: every block that takes a file name from a game passes it through
// ResolveGamePath, which builds the path the way the block joins it and refuses any name that
// could lead outside the game's folders. Stateless and thread-safe; it looks at the disk (the
// existing part of the path and its links) at the moment of the call.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cabinet {

// What the last component must be when it exists already.
enum class GameFileKind {
    kFile,         // a regular file, possibly reached through a link whose target stays inside
    kFileNotLink,  // a regular file that is not itself a link (targets that are written in place)
};

struct GamePath {
    bool ok = false;
    std::string path;      // ok: the joined path to hand to the platform (ANSI code page)
    std::string hostPath;  // ok: the same place as a host path (UTF-8, matched without regard to case)
    std::string cause;     // !ok: why the name was refused, in words (ASCII)
};

// Builds `join`(clean name) from the game's text `name` (ANSI code page) and checks it. The
// clean name is `name` with empty and "." components dropped and its components separated by
// one backslash. Refused: text that does not convert from the ANSI code page, an empty name, a
// control character, ':' or one of * ? " < > |, a ".." component, a joined path longer than 259
// bytes, a path whose deepest existing ancestor (links followed) lies outside every folder of
// `folders` (ANSI paths; a folder that does not exist counts for nothing), a dangling link, and
// an existing last component that is not of `kind`.
GamePath ResolveGamePath(std::string_view name, const std::function<std::string(const std::string&)>& join,
                         const std::vector<std::string>& folders, GameFileKind kind);

}  // namespace cabinet
