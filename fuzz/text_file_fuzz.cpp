// Text file bytes from outside: the first input byte picks the ANSI code page, the rest is the
// file. Checked against the platform's own conversion: the decoded text is what the lenient
// MultiByteToWideChar makes (or the UTF-16 units as stored, swapped for FE FF), bytes are counted
// as replaced exactly when the strict conversion refuses the text, the counts stay within the
// file, and valid UTF-8 encodes back to its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "framework/base/text_file.h"
#include "platform/win32/codepage.h"

namespace {

void Check(bool condition) {
    if (!condition) std::abort();
}

std::u16string Lenient(UINT codePage, const BYTE* bytes, size_t size) {
    const auto* chars = reinterpret_cast<const char*>(bytes);
    const int units = MultiByteToWideChar(codePage, 0, chars, static_cast<int>(size), nullptr, 0);
    std::u16string text(static_cast<size_t>(units > 0 ? units : 0), u'\0');
    if (units > 0) MultiByteToWideChar(codePage, 0, chars, static_cast<int>(size), text.data(), units);
    return text;
}

bool Strict(UINT codePage, const BYTE* bytes, size_t size) {
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, reinterpret_cast<const char*>(bytes),
                               static_cast<int>(size), nullptr, 0) > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > (1u << 20)) return 0;
    static const UINT kCodePages[] = {936, 65001, 1252, 20127, 28591};
    const UINT codePage = kCodePages[data[0] % 5];
    const BYTE* file = data + 1;
    const size_t length = size - 1;
    const velmora::DecodedText decoded = velmora::DecodeText(std::span<const BYTE>(file, length), codePage);
    if (length < 2) {
        Check(decoded.result == E_FAIL);
        return 0;
    }
    Check(decoded.replacedBytes <= length);
    if (decoded.replacedBytes > 0) Check(decoded.firstReplaced < length);
    const velmora::TextEncoding encoding = velmora::DetectTextEncoding(std::span<const BYTE>(file, length));
    if (encoding == velmora::TextEncoding::kUtf16Le || encoding == velmora::TextEncoding::kUtf16Be) {
        Check(decoded.result == S_OK);
        const size_t units = (length - 2) / 2;
        Check(decoded.text.size() == units);
        Check(decoded.replacedBytes == (length - 2) % 2);
        const bool swap = encoding == velmora::TextEncoding::kUtf16Be;
        for (size_t i = 0; i < units; ++i) {
            const BYTE low = file[2 + 2 * i + (swap ? 1 : 0)], high = file[2 + 2 * i + (swap ? 0 : 1)];
            Check(decoded.text[i] == static_cast<char16_t>(low | high << 8));
        }
        return 0;
    }
    const bool utf8 = encoding == velmora::TextEncoding::kUtf8;
    const UINT page = utf8 ? CP_UTF8 : codePage;
    const BYTE* text = utf8 ? file + 3 : file;
    const size_t textLength = utf8 ? length - 3 : length;
    if (decoded.result != S_OK) {
        Check(decoded.result == E_FAIL && Lenient(page, text, textLength).empty());
        return 0;
    }
    Check(decoded.text == Lenient(page, text, textLength));
    Check(decoded.text.size() <= textLength);
    Check((decoded.replacedBytes == 0) == Strict(page, text, textLength));
    if (decoded.replacedBytes > 0) Check(decoded.firstReplaced >= (utf8 ? 3u : 0u));
    if (page == CP_UTF8 && decoded.replacedBytes == 0) {
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, decoded.text.data(), static_cast<int>(decoded.text.size()),
                                              nullptr, 0, nullptr, nullptr);
        std::string back(static_cast<size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, decoded.text.data(), static_cast<int>(decoded.text.size()), back.data(), bytes,
                            nullptr, nullptr);
        Check(back == std::string(reinterpret_cast<const char*>(text), textLength));
    }
    return 0;
}
