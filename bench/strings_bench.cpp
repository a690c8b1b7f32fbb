// The string kit against the C library doing the same job in the same run:
//   UTF-8 -> UTF-16:  plat::Utf8ToUtf16 beside iconv UTF-8 -> UTF-16LE (reference "iconv"),
//   formatting:       plat::FormatTo / plat::Format beside glibc swprintf (reference "swprintf").
// Each benchmark's label says whether it is ours or the reference.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <cwchar>
#include <string>

#include "platform/win32/wformat.h"
#include "platform/win32/wstr.h"

namespace {

// About 4 KB of text: mostly ASCII (source paths, log lines) or mostly Chinese.
std::string SampleText(bool chinese) {
    const std::string unit = chinese ? "游戏加载完成，请投币开始。中文测试你好世界。\n"
                                     : "C:\\Game\\Data\\level01.vmo loaded in 12 ms (ok)\n";
    std::string text;
    while (text.size() < 4096) text += unit;
    return text;
}

void BM_Utf8ToUtf16_Ours(benchmark::State& state) {
    const std::string text = SampleText(state.range(0) != 0);
    std::u16string out;
    for (auto _ : state) {
        bool ok = plat::Utf8ToUtf16(text, out);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) ? "ours, Chinese" : "ours, ASCII");
}
BENCHMARK(BM_Utf8ToUtf16_Ours)->Arg(0)->Arg(1);

void BM_Utf8ToUtf16_Iconv(benchmark::State& state) {
    const std::string text = SampleText(state.range(0) != 0);
    iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        state.SkipWithError("iconv has no UTF-8 to UTF-16LE");
        return;
    }
    std::u16string out;
    for (auto _ : state) {
        // The same work as ours: a fresh string of the right size, then the conversion.
        out.assign(text.size(), u'\0');
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* ip = const_cast<char*>(text.data());
        size_t il = text.size();
        char* op = reinterpret_cast<char*>(out.data());
        size_t ol = out.size() * sizeof(char16_t);
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        out.resize((out.size() * sizeof(char16_t) - ol) / sizeof(char16_t));
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.SetLabel(state.range(0) ? "reference iconv, Chinese" : "reference iconv, ASCII");
}
BENCHMARK(BM_Utf8ToUtf16_Iconv)->Arg(0)->Arg(1);

// A compiler-style diagnostic line.
void BM_FormatLine_FormatTo(benchmark::State& state) {
    WCHAR buf[256];
    for (auto _ : state) {
        int n = plat::FormatTo(buf, 256, u"%s(%d) : %s", u"player/app/launcher.cpp", 1234,
                               u"Init Game Failed! 初始化失败");
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
    state.SetLabel("ours, fixed buffer");
}
BENCHMARK(BM_FormatLine_FormatTo);

void BM_FormatLine_Format(benchmark::State& state) {
    for (auto _ : state) {
        std::u16string s = plat::Format(u"%s(%d) : %s", u"player/app/launcher.cpp", 1234,
                                        u"Init Game Failed! 初始化失败");
        benchmark::DoNotOptimize(s.data());
    }
    state.SetLabel("ours, new string");
}
BENCHMARK(BM_FormatLine_Format);

// glibc's wide printf works on 32-bit wchar_t, which appears here only as the reference's own
// type. "%ls" is its spelling of a wide string.
void BM_FormatLine_Swprintf(benchmark::State& state) {
    wchar_t buf[256];
    for (auto _ : state) {
        int n = std::swprintf(buf, 256, L"%ls(%d) : %ls", L"player/app/launcher.cpp", 1234,
                              L"Init Game Failed! 初始化失败");
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf);
    }
    state.SetLabel("reference swprintf, fixed buffer");
}
BENCHMARK(BM_FormatLine_Swprintf);

}  // namespace
