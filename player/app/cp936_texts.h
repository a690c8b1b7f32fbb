// The player's own texts in code page 936, the bytes the player shows and compares. Source files
// are UTF-8, so each text is written here as byte escapes; the test converts every entry with
// iconv and compares it with its spelling in UTF-8.
#pragma once

namespace cp936 {

// The question before the main window closes: "Exit？" (full-width question mark).
inline constexpr char kExitQuestion[] = "Exit\xA3\xBF";

// Dialog 103, the stereo settings.
inline constexpr char kStereoDialogCaption[] = "\xC1\xA2\xCC\xE5\xE4\xD6\xC8\xBE\xB2\xCE\xCA\xFD\xC9\xE8\xD6\xC3";  // 立体渲染参数设置
inline constexpr char kLabelFieldOfView[] = "\xCA\xD3\xBD\xC7\xA3\xBA";                  // 视角：
inline constexpr char kLabelEyeSeparation[] = "\xD1\xDB\xBE\xE0\xA3\xBA";                // 眼距：
inline constexpr char kLabelFocus[] = "\xBD\xB9\xBE\xE0\xA3\xBA";                        // 焦距：
inline constexpr char kLabelAngle[] = "\xBD\xC7\xB6\xC8\xA3\xBA";                        // 角度：
inline constexpr char kLabel2DOffset[] = "\xC6\xBD\xC3\xE6\xA3\xBA";                     // 平面：
inline constexpr char kSwapEyes[] = "\xBD\xBB\xBB\xBB\xD7\xF3\xD3\xD2\xD1\xDB";          // 交换左右眼
inline constexpr char kUseFocus[] = "\xCA\xB9\xD3\xC3\xBD\xB9\xBE\xE0\xB7\xBD\xCA\xBD";  // 使用焦距方式
inline constexpr char kUseFocusNote[] =
    "(\xCA\xB9\xD3\xC3\xBD\xB9\xBE\xE0\xBB\xF2\xBD\xC7\xB6\xC8\xC4\xA3\xCA\xBD)";       // (使用焦距或角度模式)
inline constexpr char kRestoreValues[] = "\xBB\xD6\xB8\xB4\xC8\xA1\xD6\xB5";             // 恢复取值
inline constexpr char kOk[] = "\xC8\xB7\xB6\xA8";                                        // 确定
inline constexpr char kCancel[] = "\xC8\xA1\xCF\xFB";                                    // 取消

// The cabinet link's trace lines of a counted coin.
inline constexpr char kPlayerACoin[] = "Player A \xCD\xB6\xB1\xD2";                        // Player A 投币
inline constexpr char kPlayerBCoin[] = "Player B \xCD\xB6\xB1\xD2";                        // Player B 投币

// The object blocks' trace lines while a load or a copy is in flight (the first takes the
// requested file as its "%s").
inline constexpr char kLoaderBusyLoad[] =
    "ObjectLoaderUser: \xD5\xFD\xD4\xDA\xBC\xD3\xD4\xD8\xD7\xCA\xD4\xB4\xA3\xAC\xB5\xB1\xC7\xB0\xD0\xC2\xB5\xC4\xC7\xEB"
    "\xC7\xF3[%s]\xCE\xDE\xB7\xA8\xB4\xA6\xC0\xED.";  // ObjectLoaderUser: 正在加载资源，当前新的请求[%s]无法处理.
inline constexpr char kLoaderBusyUnload[] =
    "ObjectLoaderUser: \xD5\xFD\xD4\xDA\xBC\xD3\xD4\xD8\xD7\xCA\xD4\xB4\xA3\xAC\xB2\xBB\xC4\xDC\xCD\xAC\xCA\xB1\xBD\xF8"
    "\xD0\xD0\xD0\xB6\xD4\xD8\xD7\xCA\xD4\xB4\xB2\xD9\xD7\xF7.";  // ObjectLoaderUser: 正在加载资源，不能同时进行卸载资源操作.
inline constexpr char kCopierBusy[] =
    "ObjectCopierUser: \xD5\xFD\xD4\xDA"
    "Copy\xD7\xCA\xD4\xB4\xA3\xAC\xB2\xBB\xC4\xDC\xCD\xAC\xCA\xB1\xBD\xF8\xD0\xD0\xD7\xCA\xD4\xB4\xB2\xD9\xD7\xF7.";  // ObjectCopierUser: 正在Copy资源，不能同时进行资源操作.

}  // namespace cp936
