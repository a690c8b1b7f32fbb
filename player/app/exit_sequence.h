// The player's one exit function, run after the message loop: the cabinet link goes first, then
// the application's single-instance mutex, then the framework references (the game archive,
// the utility and file-system services, the framework). One explicit order, not static
// destructors spread over several files.
#pragma once

class CStrandviewApp;

namespace exit_sequence {

void Run(CStrandviewApp* app);

}  // namespace exit_sequence
