// The system and sound blocks of the "Quandel" plug-in: local date and time, INI files beside
// the player, two timers, powering the cabinet off, saving a texture to a picture file, trace
// lines, a looping WAV file and engine wave sounds. Every file name a game gives goes through
// the game-folder rule (game_folder.h); a refused name takes the block's failure path with a
// trace line naming the cause. All run on the engine thread; pin indices follow the prototypes
// of plugin.cpp.
#pragma once

#include <string>

#include "platform/engine/engine.h"

int GetSystemDateTimeBehavior(const EngineBehaviorContext& context);
int IniFileBehavior(const EngineBehaviorContext& context);
int TimerBehavior(const EngineBehaviorContext& context);
int TimerExBehavior(const EngineBehaviorContext& context);
int ShutdownBehavior(const EngineBehaviorContext& context);
int SaveImageBehavior(const EngineBehaviorContext& context);
int DtBehavior(const EngineBehaviorContext& context);
int LoadSoundBehavior(const EngineBehaviorContext& context);
int PlaySoundInstanceBehavior(const EngineBehaviorContext& context);

// The results a block gives the engine for a failed save and for a missing target.
constexpr int kSaveImageFailedResult = 0xA000;
constexpr int kNoTargetResult = 0xA008;

// The executable's directory (ANSI code page, native, no trailing separator) in *out: the main
// program's path cut at its last separator of either kind. False (and *out empty) when the path
// cannot be read or filled the whole 260-character buffer (it was cut and would name another
// folder).
bool GetExeDirectory(std::string* out);

// Enables the shutdown privilege in the process's token and asks the platform to power the
// machine off. False when opening the token, finding or enabling the privilege fails (power-off
// is switched off unless the operator turned it on); true once the request was made, whatever
// its answer. The token handle is closed on every path.
bool ShutdownWindows();

// `directory`, then a backslash unless `directory` ends with a separator or `name` begins with
// one (an empty directory counts as not ending with one), then `name`.
std::string JoinPath(const std::string& directory, const std::string& name);
