// The text loader. UTF-8 text is decoded in one pass with its ASCII runs widened directly; text
// that is not valid UTF-8, and other 8-bit text, is measured with the strict conversion first,
// which is as fast as the lenient one and tells whether anything is invalid; only then is the
// text walked character by character to find what was replaced. UTF-16 text is copied straight into the memory file,
// with its byte pairs swapped for the big-endian mark.
#include "framework/base/text_file.h"

#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "framework/base/published.h"
#include "framework/include/velmora/report.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/codepage.h"
#include "platform/win32/errors.h"
#include "platform/win32/file.h"
#include "platform/win32/wformat.h"

namespace velmora {
namespace {

constexpr size_t kMaxInput = 0x7FFFFFFF;  // the largest block a file hands out, and an int

// 2 bytes a unit plus a 0 character must fit a memory file's 32-bit size.
bool FitsMemoryFile(uint64_t units) { return units * 2 + 2 <= UINT32_MAX; }

UINT ResolveCodePage(UINT codePage) {
    return codePage == CP_ACP || codePage == CP_OEMCP || codePage == CP_THREAD_ACP ? GetACP() : codePage;
}

// Copies `units` UTF-16 units from `source` (any alignment) to `destination`, swapping the bytes
// of each unit when `swap` is set.
void CopyUtf16(const BYTE* source, size_t units, bool swap, BYTE* destination) {
    if (!swap) {
        std::memcpy(destination, source, units * 2);
        return;
    }
    for (size_t i = 0; i < units; ++i) {
        destination[2 * i] = source[2 * i + 1];
        destination[2 * i + 1] = source[2 * i];
    }
}

// The units of UTF-16 text of `size` bytes with its mark; an odd last byte is dropped and
// counted as replaced.
size_t Utf16Units(size_t size, DecodedText* decoded) {
    if ((size - 2) % 2 != 0) {
        decoded->replacedBytes = 1;
        decoded->firstReplaced = size - 1;
    }
    return (size - 2) / 2;
}

// Counts the bytes of `text` that start no character of `codePage`, character by character.
void CountInvalid(std::string_view text, UINT codePage, size_t base, DecodedText* decoded) {
    WCHAR unit[4];
    for (size_t pos = 0; pos < text.size();) {
        const size_t length = plat::MultiByteCharLength(text, pos, codePage);
        if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data() + pos, static_cast<int>(length), unit,
                                4) == 0) {
            if (decoded->replacedBytes == 0) decoded->firstReplaced = base + pos;
            decoded->replacedBytes += length;
        }
        pos += length;
    }
}

// True when none of the 16 bytes at `p` has its high bit set.
bool AsciiBlock(const unsigned char* p) {
    uint64_t a, b;
    std::memcpy(&a, p, 8);
    std::memcpy(&b, p + 8, 8);
    return ((a | b) & 0x8080808080808080ull) == 0;
}

// Valid UTF-8 into decoded->text, widening runs of ASCII 16 bytes at a time and handing each
// stretch of other bytes to the platform's strict conversion. An ASCII byte always stands for
// itself and never ends inside a sequence, so the stretches convert exactly as the whole text
// would. Answers false, with decoded->text empty, at the first stretch that is not valid: the
// caller then takes the general path, which finds and counts what is replaced.
bool DecodeValidUtf8(std::string_view text, DecodedText* decoded) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    std::u16string& out = decoded->text;
    out.resize(n);  // never more units than bytes
    char16_t* w = out.data();
    size_t i = 0;
    while (i < n) {
        while (i + 16 <= n && AsciiBlock(p + i)) {
            for (int k = 0; k < 16; ++k) w[k] = p[i + k];
            i += 16;
            w += 16;
        }
        while (i < n && p[i] < 0x80) *w++ = p[i++];
        if (i == n) break;
        size_t end = i + 1;
        while (end < n && p[end] >= 0x80) ++end;
        const int room = static_cast<int>(out.data() + n - w);
        const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data() + i,
                                              static_cast<int>(end - i), w, room);
        if (units <= 0) {
            out.clear();
            return false;
        }
        w += units;
        i = end;
    }
    out.resize(static_cast<size_t>(w - out.data()));
    return true;
}

// Converts 8-bit `text` (which starts at file offset `base`) into decoded->text.
void DecodeEightBit(std::string_view text, UINT codePage, size_t base, DecodedText* decoded) {
    if (codePage == CP_UTF8 && DecodeValidUtf8(text, decoded)) {
        if (!FitsMemoryFile(decoded->text.size())) {
            decoded->text.clear();
            decoded->result = E_OUTOFMEMORY;
            return;
        }
        decoded->result = S_OK;
        return;
    }
    const int size = static_cast<int>(text.size());
    // Valid text converts in one pass into room for one unit per byte (an 8-bit code page never
    // gives more units than bytes); any failure takes the counting path below, which replaces
    // invalid bytes.
    if (size > 0 && FitsMemoryFile(text.size())) {
        decoded->text.resize(text.size());
        const int done =
            MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, decoded->text.data(), size);
        if (done > 0) {
            decoded->text.resize(static_cast<size_t>(done));
            decoded->result = S_OK;
            return;
        }
        decoded->text.clear();
    }
    int units = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
    if (units == 0) {
        if (GetLastError() != ERROR_NO_UNICODE_TRANSLATION) return;  // E_FAIL: nothing convertible
        units = MultiByteToWideChar(codePage, 0, text.data(), size, nullptr, 0);
        if (units == 0) return;
        CountInvalid(text, codePage, base, decoded);
    }
    if (!FitsMemoryFile(static_cast<uint64_t>(units))) {
        decoded->result = E_OUTOFMEMORY;
        return;
    }
    decoded->text.resize(static_cast<size_t>(units));
    if (MultiByteToWideChar(codePage, 0, text.data(), size, decoded->text.data(), units) != units) {
        decoded->text.clear();
        return;
    }
    decoded->result = S_OK;
}

void WarnReplaced(const WCHAR* path, const DecodedText& decoded) {
    if (decoded.replacedBytes == 0) return;
    plat::com::ComPtr<ICoReport> log = HoldPublished(&PublishedServices::log);
    if (!log) return;
    const std::u16string line =
        plat::Format(u"text file %s: %llu byte(s) that are not text in its encoding replaced, the first at offset %llu",
                     path, static_cast<unsigned long long>(decoded.replacedBytes),
                     static_cast<unsigned long long>(decoded.firstReplaced));
    log->LogWarning(line.c_str());
}

}  // namespace

TextEncoding DetectTextEncoding(std::span<const BYTE> bytes) {
    if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return TextEncoding::kUtf16Le;
    if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return TextEncoding::kUtf16Be;
    if (bytes.size() >= 4 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return TextEncoding::kUtf8;
    return TextEncoding::kAnsi;
}

DecodedText DecodeText(std::span<const BYTE> bytes, UINT ansiCodePage) {
    DecodedText decoded;
    if (bytes.size() < 2) return decoded;
    if (bytes.size() > kMaxInput) {
        decoded.result = E_OUTOFMEMORY;
        return decoded;
    }
    const TextEncoding encoding = DetectTextEncoding(bytes);
    if (encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be) {
        const size_t units = Utf16Units(bytes.size(), &decoded);
        decoded.text.resize(units);
        CopyUtf16(bytes.data() + 2, units, encoding == TextEncoding::kUtf16Be,
                  reinterpret_cast<BYTE*>(decoded.text.data()));
        decoded.result = S_OK;
        return decoded;
    }
    const char* chars = reinterpret_cast<const char*>(bytes.data());
    if (encoding == TextEncoding::kUtf8) {
        DecodeEightBit(std::string_view(chars + 3, bytes.size() - 3), CP_UTF8, 3, &decoded);
    } else {
        DecodeEightBit(std::string_view(chars, bytes.size()), ResolveCodePage(ansiCodePage), 0, &decoded);
    }
    return decoded;
}

HRESULT LoadTextFile(ICoFileSystem* fileSystem, ICoMemory* memory, const WCHAR* path, ICoFile** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (fileSystem == nullptr || memory == nullptr || path == nullptr) return E_POINTER;

    plat::com::ComPtr<ICoFile> file;
    HRESULT hr = fileSystem->OpenFile(file.ReleaseAndGetAddressOf(), path, GENERIC_READ, OPEN_EXISTING);
    if (FAILED(hr)) return hr;
    if (!file) return E_FAIL;
    ULONGLONG size = 0;
    if (FAILED(file->GetSize(&size)) || size < 2) return E_FAIL;
    if (size > kMaxInput) return E_OUTOFMEMORY;
    const BYTE* data = file->LoadData(0, static_cast<DWORD>(size));
    if (data == nullptr) return E_OUTOFMEMORY;
    const std::span<const BYTE> bytes(data, static_cast<size_t>(size));

    // Fills the text part of the memory file through `fill` and ends it with a 0 character.
    const auto makeMemoryFile = [&](uint64_t units, auto fill) -> HRESULT {
        if (!FitsMemoryFile(units)) return E_OUTOFMEMORY;
        const UINT memorySize = static_cast<UINT>(units * 2 + 2);
        plat::com::ComPtr<ICoFile> text;
        HRESULT made = memory->CreateMemFile(text.ReleaseAndGetAddressOf(), memorySize);
        if (FAILED(made)) return made;
        if (!text) return E_OUTOFMEMORY;
        BYTE* buffer = const_cast<BYTE*>(text->LoadData(0, memorySize));
        if (buffer == nullptr) return E_OUTOFMEMORY;
        fill(buffer);
        buffer[units * 2] = 0;
        buffer[units * 2 + 1] = 0;
        text->UnloadData();
        *out = text.Detach();
        return S_OK;
    };

    DecodedText report;  // what is replaced, for the warning line
    const TextEncoding encoding = DetectTextEncoding(bytes);
    if (encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be) {
        const size_t units = Utf16Units(bytes.size(), &report);
        hr = makeMemoryFile(units, [&](BYTE* buffer) {
            if (encoding == TextEncoding::kUtf16Le) {
                memory->Copy(buffer, data + 2, static_cast<UINT>(units * 2));
            } else {
                CopyUtf16(data + 2, units, true, buffer);
            }
        });
    } else {
        report = DecodeText(bytes, CP_ACP);
        hr = report.result;
        if (SUCCEEDED(hr)) {
            hr = makeMemoryFile(report.text.size(), [&](BYTE* buffer) {
                memory->Copy(buffer, report.text.data(), static_cast<UINT>(report.text.size() * 2));
            });
        }
    }
    file->UnloadData();
    if (SUCCEEDED(hr)) WarnReplaced(path, report);
    return hr;
}

}  // namespace velmora
