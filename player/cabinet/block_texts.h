// The texts of the system and sound blocks in code page 936, the bytes the games read from
// "OutErr" and the trace viewer shows. Source files are UTF-8, so each is written as byte
// escapes; the blocks' test converts every entry and compares it with its UTF-8 spelling.
// The sound messages take the game's file name in place of %s.
#pragma once

namespace cp936 {

inline constexpr char kImageSaved[] = "\xB1\xA3\xB4\xE6\xCD\xBC\xCF\xF1\xB3\xC9\xB9\xA6\xA3\xA1";  // 保存图像成功！
inline constexpr char kImageSaveFailed[] = "\xB1\xA3\xB4\xE6\xCD\xBC\xCF\xF1\xCA\xA7\xB0\xDC.";     // 保存图像失败.
inline constexpr char kImageMissing[] =
    "\xC7\xEB\xC8\xB7\xB1\xA3" "Image" "\xCE\xAA\xD3\xD0\xD0\xA7\xCD\xBC\xCF\xF1";  // 请确保Image为有效图像
inline constexpr char kSoundMissing[] =
    "\xD2\xF4\xC6\xB5\xCE\xC4\xBC\xFE[%s]\xB2\xBB\xB4\xE6\xD4\xDA";  // 音频文件[%s]不存在
inline constexpr char kSoundPlaying[] =
    "\xB2\xA5\xB7\xC5\xD2\xF4\xC6\xB5\xCE\xC4\xBC\xFE[%s]\xB3\xC9\xB9\xA6";  // 播放音频文件[%s]成功
inline constexpr char kSoundPlayFailed[] =
    "\xB2\xA5\xB7\xC5\xD2\xF4\xC6\xB5\xCE\xC4\xBC\xFE[%s]\xCA\xA7\xB0\xDC";  // 播放音频文件[%s]失败
inline constexpr char kSoundStopped[] =
    "\xCD\xA3\xD6\xB9\xD2\xF4\xC6\xB5\xCE\xC4\xBC\xFE[%s]\xB3\xC9\xB9\xA6";  // 停止音频文件[%s]成功

}  // namespace cp936
