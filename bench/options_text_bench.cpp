// The object factory's text loader and the options service, each beside its reference in the
// same run:
//   LoadTextFile of 10 MB of UTF-8 with mark (ASCII and Chinese), of CP936 without mark and of
//     UTF-16LE, beside read() of the same file plus glibc iconv to UTF-16LE into a
//     std::u16string (reference "read+iconv"), or read() plus memcpy for UTF-16LE
//     ("read+memcpy").
//   ICoOptions::Load of 100 items of 100 keys (UTF-8) beside TiXmlDocument::LoadFile plus a walk
//     that puts each key's three attributes into a std::unordered_map ("tinyxml+map").
//   GetInt and SetInt on a section of 1000 keys beside std::unordered_map<std::u16string, int>
//     find and assign under a std::mutex ("map+mutex").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <iconv.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "framework/include/velmora/file.h"
#include "framework/include/velmora/options.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/settings.h"
#include "platform/win32/wstr.h"

namespace {

using plat::com::ComPtr;

constexpr size_t kTextBytes = 10u << 20;

// The framework object, its factory and options, and a directory for the files, made once.
struct Fixture {
    // Members are destroyed in reverse order, so the options and utility interfaces are given up
    // before the framework object they were obtained from. Keep the framework first.
    ComPtr<IVelmora> framework;
    ComPtr<ICoUtility> utility;
    ComPtr<ICoOptions> options;
    std::string dir;

    Fixture() {
        // The override is in place before the framework is created, so start-up code that reads
        // the setting already sees 936. The CP936 file carries no mark, so nothing in its bytes
        // names its encoding.
        plat::SetSettingOverride("VELMORA_ANSI_CODEPAGE", "936");
        if (FAILED(VelmoraCreate(framework.ReleaseAndGetAddressOf())) ||
            FAILED(framework.As(IID_ICoUtility, &utility)) || FAILED(framework.As(IID_ICoOptions, &options))) {
            std::abort();
        }
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/velmora_options_bench_XXXXXX";
        if (mkdtemp(pattern) == nullptr) std::abort();
        dir = pattern;
    }
    ~Fixture() {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string Host(const std::string& name) const { return dir + "/" + name; }
    // Host gives the path for the libc and TinyXML calls. Com gives the same path in UTF-16 behind
    // "com:" for the framework's calls, so both sides read the same file.
    std::u16string Com(const std::string& name) const { return u"com:" + plat::FromUtf8(Host(name)); }
};

// Built on the first call, shared by the benchmarks that ask for it, and destroyed at normal
// process exit, which removes the directory. Files written for one benchmark are therefore still
// there for its reference.
Fixture& TheFixture() {
    static Fixture fixture;
    return fixture;
}

// Aborts on a short write, because TextFile and OptionsFile take a file that already exists as
// complete.
void WriteFile(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) std::abort();
    std::fclose(file);
}

// Takes the size from the end offset, then seeks back to the start before reading. The references
// call this inside their timed loops, so opening, allocating and zero-filling the string count as
// part of their cost.
std::string ReadWhole(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    std::string bytes(static_cast<size_t>(lseek(fd, 0, SEEK_END)), '\0');
    lseek(fd, 0, SEEK_SET);
    size_t done = 0;
    while (done < bytes.size()) {
        // read may return fewer bytes than asked, hence the loop with a moving offset. A return of
        // 0 before the expected size also aborts; otherwise a file that shrank would keep the loop
        // running forever.
        const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
    return bytes;
}

// About `bytes` bytes of mixed text: lines of ASCII words and Chinese words.
std::u16string MixedText(size_t units) {
    // The modulus in the loop below must equal the number of entries here, 7. All the characters
    // are single UTF-16 units, so cutting the text at any unit cannot split a surrogate pair.
    static const char16_t* kWords[] = {u"options ", u"\u6E38\u620F ", u"render ", u"\u8BBE\u7F6E ", u"value = 42; ",
                                       u"\u4E2D\u6587 ", u"\r\n"};
    // A fixed seed makes the text the same in every run, so results from different runs are for
    // the same input.
    std::mt19937 random(11);
    std::u16string text;
    while (text.size() < units) text += kWords[random() % 7];
    text.resize(units);
    return text;
}

// The file `name` in `encoding` ("utf8", "cp936" or "utf16"), about 10 MB, written once.
std::string TextFile(const std::string& encoding) {
    const std::string name = "text_" + encoding + ".txt";
    const std::string path = TheFixture().Host(name);
    // Callers may ask for the name again at no real cost: LoadTextFileOf does so after its loop
    // just to get the file size.
    if (std::filesystem::exists(path)) return name;
    std::string bytes;
    if (encoding == "utf16") {
        // One unit is left out to make room for the two-byte mark: 5,242,879 units are 10,485,758
        // bytes, and with the mark exactly 10,485,760. The units are copied as they lie in memory,
        // which agrees with the FF FE mark on a little-endian machine.
        const std::u16string text = MixedText(kTextBytes / 2 - 1);
        bytes = "\xFF\xFE";
        bytes.append(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    } else if (encoding == "utf8") {
        std::u16string text = MixedText(kTextBytes / 2);
        bytes = "\xEF\xBB\xBF" + plat::ToUtf8(text);
        bytes.resize(kTextBytes);
        while ((static_cast<BYTE>(bytes.back()) & 0xC0) == 0x80 || static_cast<BYTE>(bytes.back()) >= 0xC0)
            bytes.pop_back();
    } else {
        const std::string utf8 = plat::ToUtf8(MixedText(kTextBytes / 2));
        // iconv_open takes the target encoding first, then the source.
        iconv_t cd = iconv_open("GBK", "UTF-8");
        // The UTF-8 size is enough for the output: ASCII stays at one byte, and these Chinese
        // characters shrink from three bytes to two.
        bytes.assign(utf8.size(), '\0');
        char* in = const_cast<char*>(utf8.data());
        size_t inLeft = utf8.size();
        char* out = bytes.data();
        size_t outLeft = bytes.size();
        iconv(cd, &in, &inLeft, &out, &outLeft);
        iconv_close(cd);
        // iconv lowers outLeft by what it wrote, so the rest is the unused tail. For "options "
        // and one Chinese word with its space, 15 bytes go in, 13 come out, and outLeft is 2.
        bytes.resize(bytes.size() - outLeft);
        bytes.resize(std::min(bytes.size(), kTextBytes));
        // Cut at a line end so no double-byte character is split.
        bytes.resize(bytes.rfind("\r\n") + 2);
    }
    WriteFile(path, bytes);
    return name;
}

void LoadTextFileOf(benchmark::State& state, const std::string& encoding) {
    Fixture& f = TheFixture();
    // The file is generated here, before the loop, so writing it is not timed.
    const std::u16string path = f.Com(TextFile(encoding));
    ICoMisc* misc = f.utility->GetMisc();
    for (auto _ : state) {
        // Declared inside the loop, so each iteration starts with no file and the release of the
        // loaded one is timed too, as the references also free their strings in each round.
        ComPtr<ICoFile> file;
        if (FAILED(misc->LoadTextFile(file.ReleaseAndGetAddressOf(), path.c_str()))) std::abort();
        benchmark::DoNotOptimize(file.Get());
    }
    // The rate counts bytes of the file on disk, not of the decoded text, in the references as
    // well, so the figures compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(f.Host(TextFile(encoding)))));
}

// `from` is the iconv name of the file's encoding and `skip` the length of its mark, which would
// otherwise be converted into a character of the text.
void ReadIconvOf(benchmark::State& state, const std::string& encoding, const char* from, size_t skip) {
    Fixture& f = TheFixture();
    const std::string path = f.Host(TextFile(encoding));
    for (auto _ : state) {
        const std::string bytes = ReadWhole(path);
        iconv_t cd = iconv_open("UTF-16LE", from);
        // Neither encoding yields more than one UTF-16 unit per input byte, so one unit per byte
        // is enough, and one more is left over.
        std::u16string text(bytes.size() + 1, u'\0');
        char* in = const_cast<char*>(bytes.data()) + skip;
        size_t inLeft = bytes.size() - skip;
        char* out = reinterpret_cast<char*>(text.data());
        size_t outLeft = text.size() * 2;
        iconv(cd, &in, &inLeft, &out, &outLeft);
        iconv_close(cd);
        // outLeft is in bytes, the string length in units. A 13-byte CP936 input with 11
        // characters gets 16 - 2 = 14 units, 22 bytes are written, outLeft is 6, and 14 - 3 leaves
        // 11.
        text.resize(text.size() - outLeft / 2);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(path)));
}

void BM_LoadTextFile_Utf8(benchmark::State& state) { LoadTextFileOf(state, "utf8"); }
// The 3 is the length of the UTF-8 mark EF BB BF that TextFile puts in front; the CP936 file has
// none and passes 0.
void BM_ReadIconv_Utf8(benchmark::State& state) { ReadIconvOf(state, "utf8", "UTF-8", 3); }
void BM_LoadTextFile_Cp936(benchmark::State& state) { LoadTextFileOf(state, "cp936"); }
void BM_ReadIconv_Cp936(benchmark::State& state) { ReadIconvOf(state, "cp936", "GBK", 0); }
void BM_LoadTextFile_Utf16(benchmark::State& state) { LoadTextFileOf(state, "utf16"); }

void BM_ReadMemcpy_Utf16(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::string path = f.Host(TextFile("utf16"));
    for (auto _ : state) {
        const std::string bytes = ReadWhole(path);
        // The mark is left out and one zero unit stays at the end. The subtraction needs a file of
        // at least two bytes, which TextFile's mark guarantees.
        std::u16string text((bytes.size() - 2) / 2 + 1, u'\0');
        std::memcpy(text.data(), bytes.data() + 2, bytes.size() - 2);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(std::filesystem::file_size(path)));
}

BENCHMARK(BM_LoadTextFile_Utf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIconv_Utf8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTextFile_Cp936)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadIconv_Cp936)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadTextFile_Utf16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadMemcpy_Utf16)->Unit(benchmark::kMillisecond);

// --- Options files ------------------------------------------------------------------------------

// 100 items of 100 keys in UTF-8 with mark, written once.
std::string OptionsFile() {
    const std::string name = "options.xml";
    const std::string path = TheFixture().Host(name);
    if (std::filesystem::exists(path)) return name;
    std::string xml = "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<options>\n";
    static const char* kTypes[] = {"int", "string", "float", "bool"};
    // Types go round by key number and values differ across the whole file: key7 of section3 has
    // type "bool" (7 % 4 = 3) and value 3007.
    for (int item = 0; item < 100; ++item) {
        xml += "<item name=\"section" + std::to_string(item) + "\">\n";
        for (int key = 0; key < 100; ++key) {
            xml += "  <key type=\"" + std::string(kTypes[key % 4]) + "\" name=\"key" + std::to_string(key) +
                   "\" value=\"" + std::to_string(item * 1000 + key) + "\"/>\n";
        }
        xml += "</item>\n";
    }
    WriteFile(path, xml + "</options>\n");
    return name;
}

void BM_OptionsLoad(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::u16string path = f.Com(OptionsFile());
    for (auto _ : state) {
        // Compared with S_OK and not tested with FAILED, so a success code that reports something
        // less than a full load also stops the run. The same options object takes the load in
        // every iteration.
        if (f.options->Load(path.c_str()) != S_OK) std::abort();
    }
    // 100 items of 100 keys make 10,000 keys per load, the same count as in the reference.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}

void BM_TinyXmlMap(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::string path = f.Host(OptionsFile());
    struct Entry {
        std::string type;
        std::string value;
    };
    for (auto _ : state) {
        // The document and the map are built anew in each iteration, so their destruction is part
        // of the measured time.
        TiXmlDocument doc;
        if (!doc.LoadFile(path.c_str())) std::abort();
        std::unordered_map<std::string, Entry> values;
        const TiXmlElement* root = doc.RootElement();
        for (const TiXmlElement* item = root->FirstChildElement("item"); item != nullptr;
             item = item->NextSiblingElement("item")) {
            // TinyXML returns null for an attribute that is absent, and a std::string must not be
            // built from null. The walk relies on OptionsFile writing the name, type and value
            // every time.
            const std::string section = item->Attribute("name");
            for (const TiXmlElement* key = item->FirstChildElement("key"); key != nullptr;
                 key = key->NextSiblingElement("key")) {
                // Section and key are joined into one map key, such as "section3/key7". The
                // generated names hold no slash, so two different pairs cannot meet in one entry.
                values[section + "/" + key->Attribute("name")] = {key->Attribute("type"), key->Attribute("value")};
            }
        }
        benchmark::DoNotOptimize(values.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 10000);
}

BENCHMARK(BM_OptionsLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TinyXmlMap)->Unit(benchmark::kMillisecond);

// --- Getters and setters ------------------------------------------------------------------------

std::vector<std::u16string> KeyNames() {
    std::vector<std::u16string> keys;
    for (int i = 0; i < 1000; ++i) keys.push_back(u"key" + plat::FromUtf8(std::to_string(i)));
    return keys;
}

void BM_OptionsSetGetInt(benchmark::State& state) {
    Fixture& f = TheFixture();
    const std::vector<std::u16string> keys = KeyNames();
    CoOptionsSection* section = f.options->CreateSection(u"bench");
    // All keys are set before timing starts, so the loop measures overwriting and reading existing
    // keys, not inserting new ones.
    for (size_t i = 0; i < keys.size(); ++i) f.options->SetInt(section, keys[i].c_str(), static_cast<INT>(i));
    size_t i = 0;
    for (auto _ : state) {
        // The index moves on before the value is used: the first round writes 1 to key0, and round
        // 1001 comes back to key0 with 1001. Each read follows a write to the same key.
        const std::u16string& key = keys[i++ % keys.size()];
        f.options->SetInt(section, key.c_str(), static_cast<INT>(i));
        benchmark::DoNotOptimize(f.options->GetInt(section, key.c_str()));
    }
    // Each iteration counts as two items, one set and one get.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}

void BM_MapMutexSetGetInt(benchmark::State& state) {
    const std::vector<std::u16string> keys = KeyNames();
    std::unordered_map<std::u16string, int> values;
    std::mutex lock;
    // The lookups below use the result of find without comparing it to end(), which holds only
    // because every key is inserted here.
    for (size_t i = 0; i < keys.size(); ++i) values[keys[i]] = static_cast<int>(i);
    size_t i = 0;
    for (auto _ : state) {
        const std::u16string& key = keys[i++ % keys.size()];
        {
            // Set and get each take the lock, as two separate calls would. The inner scope
            // releases it before the second lock_guard; locking a std::mutex twice on one thread
            // is undefined.
            std::lock_guard<std::mutex> hold(lock);
            // The key is rebuilt from its pointer for each lookup, so the reference pays for
            // finding the length and copying, as a caller holding only a C string would.
            values.find(std::u16string(key.c_str()))->second = static_cast<int>(i);
        }
        std::lock_guard<std::mutex> hold(lock);
        benchmark::DoNotOptimize(values.find(std::u16string(key.c_str()))->second);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}

BENCHMARK(BM_OptionsSetGetInt);
BENCHMARK(BM_MapMutexSetGetInt);

}  // namespace
