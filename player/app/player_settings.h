// The player's run settings read from the environment (TOLVANE_...): the tag another program
// must send to close the player, and the frame limit of headless runs.
#pragma once

#include <cstdint>
#include <optional>

namespace player_settings {

// TOLVANE_PEER_CLOSE_TAG: a 32-bit tag, decimal or 0x hex, not 0. Unset, 0 or invalid: none, and
// no other program can close the player.
std::optional<uint32_t> PeerCloseTag();
// The same rule applied to a text (null: unset).
std::optional<uint32_t> ParsePeerCloseTag(const char* text);

// TOLVANE_FRAME_LIMIT: the number of drawn frames after which the player asks its window to
// close once. Unset, 0 or invalid: no limit (0).
uint64_t FrameLimit();
uint64_t ParseFrameLimit(const char* text);

}  // namespace player_settings
