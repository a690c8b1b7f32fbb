/*
 * Guards the byte escapes in the header against typing slips: a table pairs each constant with its
 * readable spelling, and a helper turns the bytes into UTF-8 so that the two can be compared as
 * strings. The readable side depends on this source being compiled as UTF-8. The table is written
 * by hand, so a text added to the header is checked only after it gets a row here.
 */
#include "player/app/cp936_texts.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cerrno>
#include <string>

namespace {

// Converts CP936 bytes to UTF-8 with the C library's iconv; a byte it refuses fails the test.
std::string Cp936ToUtf8(const std::string& in) {
    iconv_t cd = iconv_open("UTF-8", "CP936");
    EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << "iconv has no CP936";
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    // Four output bytes per input byte leave ample room: a two-byte character becomes three bytes
    // in UTF-8, so the four bytes of kOk need 6 of the 20 reserved.
    std::string out(in.size() * 4 + 4, '\0');
    char* src = const_cast<char*>(in.data());
    size_t srcLeft = in.size();
    char* dst = out.data();
    size_t dstLeft = out.size();
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // Saved before iconv_close, which may overwrite errno.
    int err = errno;
    iconv_close(cd);
    EXPECT_NE(r, static_cast<size_t>(-1)) << "invalid CP936 bytes, errno " << err;
    // dstLeft counts the bytes left unwritten, so this drops the zero padding that would otherwise
    // make the comparison fail.
    out.resize(out.size() - dstLeft);
    return out;
}

TEST(Cp936Texts, EveryEntryIsItsUtf8Spelling) {
    struct Case {
        const char* name;
        const char* cp936;
        const char* utf8;
    };
    const Case cases[] = {
        {"kExitQuestion", cp936::kExitQuestion, "Exit？"},
        {"kStereoDialogCaption", cp936::kStereoDialogCaption, "立体渲染参数设置"},
        {"kLabelFieldOfView", cp936::kLabelFieldOfView, "视角："},
        {"kLabelEyeSeparation", cp936::kLabelEyeSeparation, "眼距："},
        {"kLabelFocus", cp936::kLabelFocus, "焦距："},
        {"kLabelAngle", cp936::kLabelAngle, "角度："},
        {"kLabel2DOffset", cp936::kLabel2DOffset, "平面："},
        {"kSwapEyes", cp936::kSwapEyes, "交换左右眼"},
        {"kUseFocus", cp936::kUseFocus, "使用焦距方式"},
        {"kUseFocusNote", cp936::kUseFocusNote, "(使用焦距或角度模式)"},
        {"kRestoreValues", cp936::kRestoreValues, "恢复取值"},
        {"kOk", cp936::kOk, "确定"},
        {"kCancel", cp936::kCancel, "取消"},
        {"kPlayerACoin", cp936::kPlayerACoin, "Player A 投币"},
        {"kPlayerBCoin", cp936::kPlayerBCoin, "Player B 投币"},
        {"kLoaderBusyLoad", cp936::kLoaderBusyLoad, "ObjectLoaderUser: 正在加载资源，当前新的请求[%s]无法处理."},
        {"kLoaderBusyUnload", cp936::kLoaderBusyUnload, "ObjectLoaderUser: 正在加载资源，不能同时进行卸载资源操作."},
        {"kCopierBusy", cp936::kCopierBusy, "ObjectCopierUser: 正在Copy资源，不能同时进行资源操作."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cp936ToUtf8(c.cp936), c.utf8) << c.name;
    }
}

}  // namespace
