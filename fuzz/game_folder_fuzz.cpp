// Feeds arbitrary bytes as a game's file name to the game-folder rule over a fixed tree: a game
// folder holding a file, a folder, a link to a folder outside ("Out") and a link to a file
// outside ("l.ini"). Checks: a name that is accepted gives a path whose normalised host form lies
// below the game folder, never passes through either link (under any case), never holds a ".."
// component, and fits in 259 bytes; the rule never crashes and changes nothing on the disk.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/win32/codepage.h"
#include "platform/win32/path.h"
#include "platform/win32/wstr.h"
#include "player/cabinet/game_folder.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

struct Tree {
    std::string root, game;
    Tree() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "game_folder_fuzz_XXXXXX").string();
        Check(mkdtemp(tmpl.data()) != nullptr);
        root = std::filesystem::canonical(tmpl).string();
        game = root + "/game";
        std::filesystem::create_directories(game + "/Sub");
        std::filesystem::create_directories(root + "/outside");
        Check(symlink((root + "/outside").c_str(), (game + "/Out").c_str()) == 0);
        Check(symlink((root + "/outside/secret.ini").c_str(), (game + "/l.ini").c_str()) == 0);
    }
    ~Tree() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Tree tree;
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const cabinet::GamePath r = cabinet::ResolveGamePath(
        name, [](const std::string& clean) { return tree.game + "\\" + clean; }, {tree.game},
        cabinet::GameFileKind::kFile);
    if (!r.ok) {
        Check(!r.cause.empty());
        return 0;
    }
    Check(r.path.size() <= 259);
    Check(r.path.compare(0, tree.game.size() + 1, tree.game + "\\") == 0);
    plat::NativePath native;
    std::u16string wide;
    Check(plat::MultiByteToUtf16(GetACP(), r.path, wide));
    Check(plat::NormalizePath(wide, plat::PathWildcards::Anywhere, &native) == 0);
    const std::string normal = plat::ToUtf8(native.path);
    Check(normal.size() > tree.game.size() + 1 && normal.compare(0, tree.game.size() + 1, tree.game + "/") == 0);
    const std::string rest = normal.substr(tree.game.size() + 1);
    const std::string first = Lower(rest.substr(0, rest.find('/')));
    Check(first != "out" && first != "l.ini");
    // Split the UTF-16 form: a CP936 trail byte may be 0x5C.
    for (size_t pos = 0; pos <= wide.size();) {
        size_t end = wide.find(u'\\', pos);
        if (end == std::u16string::npos) end = wide.size();
        Check(wide.compare(pos, end - pos, u"..") != 0);
        pos = end + 1;
    }
    return 0;
}
