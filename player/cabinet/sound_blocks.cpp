// The sound blocks: "UserBB Load Sound" loops a WAV file beside the player through the platform's
// sound call; "UserBB Play Sound Instance" plays its target wave sound once and reports the
// progress of that instance, kept per behaviour so two instances each report their own.
#include <cstdio>
#include <map>
#include <string>

#include "platform/engine/engine_objects.h"
#include "platform/media/sound.h"
#include "platform/win32/clock.h"
#include "platform/win32/codepage.h"
#include "platform/win32/file.h"
#include "player/app/debug_trace.h"
#include "player/cabinet/block_texts.h"
#include "player/cabinet/game_folder.h"
#include "player/cabinet/system_blocks.h"

namespace {

// The longest part of a game's file name that goes into a message.
constexpr size_t kMaxNameInMessage = 1024;

// `format` (one of the sound texts, one %s) with the game's name in place of %s. A longer name
// is cut at a whole character, so the message stays bounded.
std::string SoundMessage(const char* format, const std::string& name) {
    size_t cut = 0;
    const UINT codePage = GetACP();
    while (cut < name.size()) {
        const size_t next = cut + plat::MultiByteCharLength(name, cut, codePage);
        if (next > kMaxNameInMessage) break;
        cut = next;
    }
    const std::string shown = name.substr(0, cut);
    char buffer[kMaxNameInMessage + 64];
    std::snprintf(buffer, sizeof buffer, format, shown.c_str());
    return buffer;
}

void Report(EngineBehavior* b, const std::string& message) { BehaviorSetOutputValue(b, 0, message.c_str()); }

// The name's file on the disk, or "" when it is missing (after a trace line with the cause for a
// refused name).
std::string ExistingSoundFile(const std::string& name) {
    std::string exeDir;
    if (!GetExeDirectory(&exeDir)) {
        TRACE_AT("UserLoadSound", kTraceError, "sound file refused (the executable's directory is unknown): %s",
                 name.c_str());
        return {};
    }
    const cabinet::GamePath path = cabinet::ResolveGamePath(
        name, [&](const std::string& clean) { return JoinPath(exeDir, clean); }, {exeDir},
        cabinet::GameFileKind::kFile);
    if (!path.ok) {
        TRACE_AT("UserLoadSound", kTraceError, "sound file refused (%s): %s", path.cause.c_str(), name.c_str());
        return {};
    }
    const DWORD attributes = GetFileAttributesA(path.path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return {};
    return path.path;
}

struct Progress {
    DWORD start = 0;
    int32_t length = 0;
};

// Progress of each "UserBB Play Sound Instance" behaviour by its id; engine thread only.
std::map<EngineObjectId, Progress>& Instances() {
    static auto* instances = new std::map<EngineObjectId, Progress>();
    return *instances;
}

void StoreProgress(EngineContext* context, EngineObjectId behavior, Progress p) {
    auto& instances = Instances();
    for (auto it = instances.begin(); it != instances.end();) {
        it = EngineContextGetObject(context, it->first) ? std::next(it) : instances.erase(it);
    }
    instances[behavior] = p;
}

template <class T>
T InputOr(const EngineBehavior* b, int index, T fallback) {
    T value = fallback;
    if (BehaviorGetInputValue(b, index, &value) != ENGINE_OK) return fallback;
    return value;
}

}  // namespace

int LoadSoundBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    std::string name;
    BehaviorGetInputValue(b, 0, &name);
    if (BehaviorIsInputActive(b, 0)) {
        BehaviorActivateInput(b, 0, false);
        const std::string path = ExistingSoundFile(name);
        if (path.empty()) {
            const std::string message = SoundMessage(cp936::kSoundMissing, name);
            TRACE_AT_LINE("UserLoadSound", 95, kTraceInfo, "%s", message.c_str());
            Report(b, message);
            BehaviorActivateOutput(b, 1, true);
            return ENGINE_BEHAVIOR_DONE;
        }
        if (sndPlaySoundA(path.c_str(), SND_ASYNC | SND_LOOP)) {
            const std::string message = SoundMessage(cp936::kSoundPlaying, name);
            TRACE_AT_LINE("UserLoadSound", 104, kTraceInfo, "%s", message.c_str());
            Report(b, message);
            BehaviorActivateOutput(b, 0, true);
        } else {
            TRACE_AT("UserLoadSound", kTraceError, "sound not played (%s): %s", plat::SoundLastFailure().c_str(),
                     name.c_str());
            const std::string message = SoundMessage(cp936::kSoundPlayFailed, name);
            TRACE_AT_LINE("UserLoadSound", 111, kTraceInfo, "%s", message.c_str());
            Report(b, message);
            BehaviorActivateOutput(b, 1, true);
        }
    }
    if (BehaviorIsInputActive(b, 1)) {
        BehaviorActivateInput(b, 1, false);
        sndPlaySoundA(nullptr, SND_ASYNC);
        const std::string message = SoundMessage(cp936::kSoundStopped, name);
        Report(b, message);
        TRACE_AT_LINE("UserLoadSound", 127, kTraceInfo, "%s", message.c_str());
        BehaviorActivateOutput(b, 0, true);
    }
    return ENGINE_BEHAVIOR_DONE;
}

int PlaySoundInstanceBehavior(const EngineBehaviorContext& c) {
    EngineBehavior* b = c.behavior;
    CKObject* target = BehaviorGetTarget(b);
    auto* sound = target && target->GetClassID() == CKCID_WAVESOUND ? dynamic_cast<CKWaveSound*>(target) : nullptr;
    if (!sound) return kNoTargetResult;

    if (BehaviorIsInputActive(b, 0)) {
        BehaviorActivateInput(b, 0, false);
        const bool is2d = InputOr<int32_t>(b, 0, 0) != 0;
        auto* follow = dynamic_cast<CK3dEntity*>(BehaviorGetInputObject(b, 1));
        if (follow && follow->IsDestroyed()) follow = nullptr;
        const VxVector position = InputOr<VxVector>(b, 2, VxVector{0, 0, 0});
        const VxVector direction = InputOr<VxVector>(b, 3, VxVector{0, 0, 1});
        const float minDelay = InputOr<float>(b, 4, 0.0f);
        const float volume = InputOr<float>(b, 5, 1.0f);
        BehaviorActivateOutput(b, 0, true);
        sound->PlayMinion(is2d, follow, &position, &direction, minDelay, volume);
        StoreProgress(c.context, b->GetID(), {GetTickCount(), sound->GetSoundLength()});
        return ENGINE_BEHAVIOR_AGAIN;
    }
    Progress p;
    const auto found = Instances().find(b->GetID());
    if (found != Instances().end()) p = found->second;
    const DWORD elapsed = GetTickCount() - p.start;
    BehaviorSetOutputValue(b, 0, static_cast<int32_t>(elapsed));
    BehaviorSetOutputValue(b, 1, p.length);
    if (static_cast<int64_t>(elapsed) >= p.length) {
        BehaviorActivateOutput(b, 1, true);
        return ENGINE_BEHAVIOR_DONE;
    }
    return ENGINE_BEHAVIOR_AGAIN;
}
