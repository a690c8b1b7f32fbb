// The program tolvane: the player's application object and the process entry. The entry makes the
// cabinet link (the building blocks' plug-in starts it with the engine), runs the application,
// then the one exit function, which releases what the process holds in a fixed order: the cabinet
// link, the application's mutex, then the framework references.
#include <cstdio>

#include "player/app/exit_sequence.h"
#include "player/app/strandview_app.h"
#include "player/cabinet/motion.h"

CStrandviewApp theApp;

namespace {

void PrintUsage() {
    std::fputs(
        "usage: tolvane\n"
        "  Plays the game named by \"GameConfig\" beside the executable (section Settings);\n"
        "  it takes no arguments.\n"
        "  Settings: TOLVANE_PEER_CLOSE_TAG (the tag another program sends to close the player),\n"
        "  TOLVANE_FRAME_LIMIT (close after this many drawn frames), and the platform's\n"
        "  VELMORA_... settings.\n",
        stderr);
}

}  // namespace

int main(int argc, char** /*argv*/) {
    if (argc > 1) {
        PrintUsage();
        return 2;
    }
    strandview::InstallStrings();
    CreateMotionLink();
    const int loopResult = AfxWinMain();
    const bool ran = theApp.WindowCreated();
    exit_sequence::Run(&theApp);
    // 0 after the main window ran and closed; 1 when the start ended early.
    if (!ran) return 1;
    return loopResult < 0 ? 1 : 0;
}
