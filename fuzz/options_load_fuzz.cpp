// Options files from outside: the input is written to a file and merged by the framework
// object's options service, as a host loads its options. Nothing may crash, and every section
// the load makes must be named by the path of an "item" of the document, as an independent walk
// of the same document finds the paths (a top-level element of another name is read through).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include <unistd.h>

#include "framework/base/published.h"
#include "framework/core/options.h"
#include "framework/include/velmora/options.h"
#include "framework/include/velmora/utility.h"
#include "framework/include/velmora/velmora.h"
#include "framework/include/velmora/xml.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/fuzz_support.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/wstr.h"

namespace {

using plat::com::ComPtr;

struct Setup {
    ComPtr<IVelmora> framework;
    ComPtr<ICoOptions> options;
    ComPtr<ICoUtility> utility;
    std::string file;
    std::u16string path;
};

Setup& TheSetup() {
    static Setup* setup = [] {
        auto* s = new Setup;
        CHECK(SUCCEEDED(VelmoraCreate(s->framework.ReleaseAndGetAddressOf())));
        CHECK(SUCCEEDED(s->framework.As(IID_ICoOptions, &s->options)));
        CHECK(SUCCEEDED(s->framework.As(IID_ICoUtility, &s->utility)));
        char dir[] = "/tmp/velmora_options_fuzz_XXXXXX";
        CHECK(mkdtemp(dir) != nullptr);
        s->file = std::string(dir) + "/options.xml";
        s->path = u"com:" + plat::FromUtf8(s->file);
        return s;
    }();
    return *setup;
}

// Every item path of the document, as the options file format defines them.
void ItemPaths(ICoXMLDoc* doc, CoXMLNode* parent, const std::u16string* path, bool documentLevel,
               std::set<std::u16string>* out) {
    for (CoXMLNode* node = doc->NodeFirst(parent, nullptr); node != nullptr; node = doc->NodeNext(node, nullptr)) {
        const WCHAR* tag = doc->NodeName(node);
        const std::u16string name = tag == nullptr ? u"" : tag;
        if (name == u"item") {
            const WCHAR* itemName = doc->AttrText(node, u"name");
            if (itemName == nullptr) continue;
            const std::u16string itemPath = path == nullptr ? std::u16string(itemName) : *path + u"/" + itemName;
            out->insert(itemPath);
            ItemPaths(doc, node, &itemPath, false, out);
        } else if (documentLevel && name != u"key") {
            ItemPaths(doc, node, nullptr, false, out);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup& s = TheSetup();
    FILE* file = std::fopen(s.file.c_str(), "wb");
    CHECK(file != nullptr);
    CHECK(std::fwrite(data, 1, size, file) == size);
    CHECK(std::fclose(file) == 0);

    CHECK(SUCCEEDED(s.options->RemoveAll()));
    const HRESULT loaded = s.options->Load(s.path.c_str());
    auto* options = dynamic_cast<velmora::CCoOptions*>(s.options.Get());
    CHECK(options != nullptr);
    const auto sections = options->SectionNames();
    if (FAILED(loaded)) {
        CHECK(sections.empty());
        return 0;
    }

    ComPtr<ICoXMLDoc> doc;
    CHECK(SUCCEEDED(s.utility->GetMisc()->CreateXMLDoc(doc.ReleaseAndGetAddressOf())));
    CHECK(SUCCEEDED(doc->Load(s.path.c_str())));
    std::set<std::u16string> paths;
    ItemPaths(doc.Get(), nullptr, nullptr, true, &paths);
    for (const std::u16string& section : sections) CHECK(paths.count(section) == 1);
    return 0;
}
