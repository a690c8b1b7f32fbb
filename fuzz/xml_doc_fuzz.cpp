// Feeds file bytes to XML documents: decoded as the text loader decodes a file (so no file
// system is needed), then parsed. For every accepted document: walked without recursion, its
// elements nest no deeper than the limit and than the pre-scan counted, and carry no more
// attributes than the limit; the bytes Save writes decode and parse again, and saving that
// document gives the same bytes. TinyXML itself is not instrumented, so these checks carry the
// target.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "framework/base/text_file.h"
#include "framework/script/xml_doc.h"
#include "framework/script/xml_limits.h"
#include "fuzz/fuzz_check.h"
#include "platform/com/com_ptr.h"
#include "platform/win32/codepage.h"
#include "platform/win32/wstr.h"

namespace {

using velmora::script::CCoXMLDoc;

// TinyXML prints the values of a declaration as they are, unescaped: a value holding '"' or '&'
// (read from a single-quoted value or a reference) does not read back the same (a documented
// behaviour, with its test).
bool HasUnprintableDeclaration(const TiXmlNode* root) {
    std::vector<const TiXmlNode*> pending{root};
    while (!pending.empty()) {
        const TiXmlNode* node = pending.back();
        pending.pop_back();
        if (const TiXmlDeclaration* declaration = node->ToDeclaration()) {
            for (const char* value : {declaration->Version(), declaration->Encoding(), declaration->Standalone()}) {
                if (std::strpbrk(value, "\"&") != nullptr) return true;
            }
        }
        for (const TiXmlNode* child = node->FirstChild(); child != nullptr; child = child->NextSibling())
            pending.push_back(child);
    }
    return false;
}

// TinyXML drops the '&' of an unknown entity ("& x" reads as " x") and then keeps the blank that
// follows as the start of the condensed text, which the next read drops: such a text settles
// after one more round (a documented behaviour, with its test).
bool HasUnknownEntity(const std::string& utf8) {
    for (size_t at = utf8.find('&'); at != std::string::npos; at = utf8.find('&', at + 1)) {
        bool known = utf8.compare(at + 1, 1, "#") == 0;
        for (const char* name : {"amp;", "lt;", "gt;", "quot;", "apos;"})
            known = known || utf8.compare(at + 1, std::strlen(name), name) == 0;
        if (!known) return true;
    }
    return false;
}

plat::com::ComPtr<CCoXMLDoc> NewDocument() {
    plat::com::ComPtr<CCoXMLDoc> doc;
    CHECK(SUCCEEDED(plat::com::CreateObject(doc.ReleaseAndGetAddressOf())));
    return doc;
}

// What TinyXML is given for `text`: from the first '<', as UTF-8.
std::string ParserInput(const std::u16string& text) {
    const size_t start = text.find(u'<');
    const size_t end = text.find(u'\0');
    std::string utf8;
    if (start != std::u16string::npos && start < end) {
        plat::Utf16ToMultiByteLossy(CP_UTF8, std::u16string_view(text).substr(start, end - start), "", utf8);
    }
    return utf8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const velmora::DecodedText decoded = velmora::DecodeText(std::span<const BYTE>(data, size), 936);
    if (FAILED(decoded.result)) return 0;

    plat::com::ComPtr<CCoXMLDoc> doc = NewDocument();
    if (FAILED(doc->Parse(decoded.text.c_str()))) return 0;

    size_t depth = 0;
    size_t attributes = 0;
    velmora::script::MeasureXmlTree(doc->Tree(), &depth, &attributes);
    CHECK(depth <= velmora::script::kXmlMaxDepth);
    CHECK(attributes <= velmora::script::kXmlMaxAttributes);
    const velmora::script::XmlScan scan = velmora::script::ScanXmlLimits(ParserInput(decoded.text));
    CHECK(!scan.refused && depth <= scan.depth);

    std::vector<BYTE> saved;
    CHECK(doc->FileBytes(&saved));
    if (HasUnprintableDeclaration(doc->Tree())) return 0;
    const velmora::DecodedText reread = velmora::DecodeText(saved, 936);
    CHECK(SUCCEEDED(reread.result));
    plat::com::ComPtr<CCoXMLDoc> again = NewDocument();
    // A document without nodes saves as the mark alone, which reads as an empty document.
    const HRESULT parsed = again->Parse(reread.text.c_str());
    CHECK(SUCCEEDED(parsed) || doc->Tree()->FirstChild() == nullptr);
    std::vector<BYTE> resaved;
    CHECK(again->FileBytes(&resaved));
    if (resaved != saved && HasUnknownEntity(ParserInput(decoded.text))) {
        // One more round gives the same bytes.
        const velmora::DecodedText settled = velmora::DecodeText(resaved, 936);
        plat::com::ComPtr<CCoXMLDoc> third = NewDocument();
        CHECK(SUCCEEDED(third->Parse(settled.text.c_str())) || again->Tree()->FirstChild() == nullptr);
        CHECK(third->FileBytes(&saved));
    }
    CHECK(resaved == saved);
    return 0;
}
