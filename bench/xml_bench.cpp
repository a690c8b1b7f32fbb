// XML documents on a generated document of 200,000 elements with attributes and some Chinese
// text (about 13 MB as UTF-8), each beside its reference in the same run: Load of the UTF-8 file
// against TinyXML's Parse of the same bytes read into memory; Load of the UTF-16LE file Save wrote
// against TinyXML's Parse of the equivalent UTF-8; Save (print, convert, write) against TinyXML's
// Print to a memory stream written with one write(2); and our conversions at the TinyXML boundary
// against a plain iconv(3) of the same text. Items are bytes of the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdlib.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "framework/include/velmora/velmora.h"
#include "framework/base/text_file.h"
#include "framework/script/xml_doc.h"
#include "framework/script/xml_limits.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/codepage.h"
#include "platform/win32/wstr.h"

namespace {

using velmora::script::CCoXMLDoc;

std::string GenerateDocument() {
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<root>\n";
    for (int i = 0; i < 200000; ++i) {
        text += "  <item id=\"" + std::to_string(i) + "\" name=\"item" + std::to_string(i) + "\" kind=\"" +
                std::to_string(i % 7) + "\">";
        text += i % 4 == 0 ? "\xE4\xB8\xAD\xE6\x96\x87\xE6\x96\x87\xE6\x9C\xAC text" : "plain text value";
        text += "</item>\n";
    }
    return text + "</root>\n";
}

std::string ReadAll(const std::string& path) {
    std::string bytes;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    bytes.resize(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    bytes.resize(done);
    return bytes;
}

// One framework object, a temporary directory with the UTF-8 file and the UTF-16LE file that
// Save wrote from it.
struct Fixture {
    plat::com::ComPtr<IVelmora> framework;
    std::string dir;
    std::string utf8Path, utf16Path, outPath;
    std::string utf8;       // the document as UTF-8 (without mark)
    std::string utf16File;  // the bytes Save wrote

    Fixture() {
        VelmoraCreate(framework.ReleaseAndGetAddressOf());
        char tmpl[] = "/tmp/velmora_xml_bench_XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        utf8Path = dir + "/doc8.xml";
        utf16Path = dir + "/doc16.xml";
        outPath = dir + "/out.xml";
        utf8 = GenerateDocument();
        std::ofstream(utf8Path, std::ios::binary) << "\xEF\xBB\xBF" << utf8;
        plat::com::ComPtr<CCoXMLDoc> doc = NewDocument();
        doc->Load(Wide(utf8Path).c_str());
        doc->Save(Wide(utf16Path).c_str());
        utf16File = ReadAll(utf16Path);
    }
    ~Fixture() {
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }

    static std::u16string Wide(const std::string& path) { return u"com:" + plat::FromUtf8(path); }

    plat::com::ComPtr<CCoXMLDoc> NewDocument() {
        plat::com::ComPtr<CCoXMLDoc> doc;
        CCoXMLDoc::Create(nullptr, doc.ReleaseAndGetAddressOf());
        return doc;
    }
};

Fixture& Shared() {
    static Fixture* fixture = new Fixture();  // lives to the end of the program
    return *fixture;
}

void LoadOurs(benchmark::State& state, const std::string& path, size_t bytes) {
    Fixture& f = Shared();
    const std::u16string wide = Fixture::Wide(path);
    for (auto _ : state) {
        plat::com::ComPtr<CCoXMLDoc> doc = f.NewDocument();
        if (FAILED(doc->Load(wide.c_str()))) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(doc.Get());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void ParseTinyXml(benchmark::State& state, const std::string* bytes, size_t reported, bool readFile,
                  const std::string& path) {
    for (auto _ : state) {
        const std::string text = readFile ? ReadAll(path) : *bytes;
        TiXmlDocument tree;
        tree.Parse(text.c_str() + (readFile ? 3 : 0), nullptr, TIXML_ENCODING_UTF8);
        if (tree.Error()) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(tree.FirstChild());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reported));
}

void BM_LoadUtf8_Ours(benchmark::State& state) {
    Fixture& f = Shared();
    LoadOurs(state, f.utf8Path, f.utf8.size() + 3);
}

// The same bytes read into memory (read(2)) and parsed.
void BM_LoadUtf8_TinyXmlParse(benchmark::State& state) {
    Fixture& f = Shared();
    ParseTinyXml(state, nullptr, f.utf8.size() + 3, true, f.utf8Path);
}

void BM_LoadUtf16_Ours(benchmark::State& state) {
    Fixture& f = Shared();
    LoadOurs(state, f.utf16Path, f.utf16File.size());
}

// TinyXML's Parse of the UTF-8 equivalent of the UTF-16 file.
void BM_LoadUtf16_TinyXmlParseOfUtf8(benchmark::State& state) {
    Fixture& f = Shared();
    ParseTinyXml(state, &f.utf8, f.utf16File.size(), false, "");
}

void BM_Save_Ours(benchmark::State& state) {
    Fixture& f = Shared();
    plat::com::ComPtr<CCoXMLDoc> doc = f.NewDocument();
    doc->Load(Fixture::Wide(f.utf8Path).c_str());
    const std::u16string out = Fixture::Wide(f.outPath);
    for (auto _ : state) {
        if (FAILED(doc->Save(out.c_str()))) state.SkipWithError("save failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.utf16File.size()));
}

// TinyXML's Print of the same tree to a memory stream, written with one write(2).
void BM_Save_TinyXmlPrintAndWrite(benchmark::State& state) {
    Fixture& f = Shared();
    TiXmlDocument tree;
    tree.Parse(f.utf8.c_str(), nullptr, TIXML_ENCODING_UTF8);
    for (auto _ : state) {
        char* buffer = nullptr;
        size_t length = 0;
        FILE* stream = open_memstream(&buffer, &length);
        tree.Print(stream, 0);
        std::fclose(stream);
        const int fd = open(f.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0 || write(fd, buffer, length) != static_cast<ssize_t>(length)) state.SkipWithError("write failed");
        if (fd >= 0) close(fd);
        std::free(buffer);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.utf16File.size()));
}

// The encoding work alone: our UTF-8 to UTF-16 and UTF-16 to UTF-8 conversions (the ones at the
// TinyXML boundary) against iconv(3) of the same text.
void BM_Utf8ToUtf16_Ours(benchmark::State& state) {
    Fixture& f = Shared();
    std::u16string wide;
    for (auto _ : state) {
        plat::MultiByteToUtf16Lossy(CP_UTF8, f.utf8, wide);
        benchmark::DoNotOptimize(wide.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.utf8.size()));
}

void Iconv(benchmark::State& state, const char* to, const char* from, const std::string& in, size_t outSize) {
    iconv_t cd = iconv_open(to, from);
    std::string out(outSize, '\0');
    for (auto _ : state) {
        char* ip = const_cast<char*>(in.data());
        size_t il = in.size();
        char* op = out.data();
        size_t ol = out.size();
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1)) state.SkipWithError("iconv failed");
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

void BM_Utf8ToUtf16_Iconv(benchmark::State& state) {
    Fixture& f = Shared();
    Iconv(state, "UTF-16LE", "UTF-8", f.utf8, f.utf8.size() * 2 + 16);
}

void BM_Utf16ToUtf8_Ours(benchmark::State& state) {
    Fixture& f = Shared();
    const std::u16string wide = plat::FromUtf8(f.utf8);
    std::string narrow;
    for (auto _ : state) {
        plat::Utf16ToMultiByteLossy(CP_UTF8, wide, "", narrow);
        benchmark::DoNotOptimize(narrow.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * wide.size() * 2));
}

void BM_Utf16ToUtf8_Iconv(benchmark::State& state) {
    Fixture& f = Shared();
    const std::u16string wide = plat::FromUtf8(f.utf8);
    const std::string bytes(reinterpret_cast<const char*>(wide.data()), wide.size() * 2);
    Iconv(state, "UTF-8", "UTF-16LE", bytes, bytes.size() * 2 + 16);
}

// The parts of a load: the text loader's decoding of the UTF-8 file, and the limits pre-scan,
// each against iconv(3) of the same bytes.
void BM_Part_DecodeUtf8File(benchmark::State& state) {
    Fixture& f = Shared();
    const std::string file = ReadAll(f.utf8Path);
    for (auto _ : state) {
        velmora::DecodedText text = velmora::DecodeText(
            std::span<const BYTE>(reinterpret_cast<const BYTE*>(file.data()), file.size()), CP_ACP);
        benchmark::DoNotOptimize(text.text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_Part_LimitsScan(benchmark::State& state) {
    Fixture& f = Shared();
    for (auto _ : state) benchmark::DoNotOptimize(velmora::script::ScanXmlLimits(f.utf8).depth);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.utf8.size()));
}

}  // namespace

BENCHMARK(BM_Part_DecodeUtf8File)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Part_LimitsScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUtf8_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUtf8_TinyXmlParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUtf16_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadUtf16_TinyXmlParseOfUtf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save_TinyXmlPrintAndWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToUtf16_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8ToUtf16_Iconv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf16ToUtf8_Iconv)->Unit(benchmark::kMillisecond);
