// The limits pre-scan of XML documents. TinyXML parses, prints and deletes trees by recursion and
// compares each new attribute with every earlier one of its element, so a hostile file could
// overflow the stack or take minutes. The scan reads the UTF-8 text TinyXML is about to parse in
// one linear pass, following TinyXML's own reading of markup (comments, CDATA, declarations,
// quoted values, entities), and refuses a text whose elements nest deeper than kXmlMaxDepth or
// that has more than kXmlMaxAttributes attributes on one element. It never counts fewer levels
// than TinyXML would build: where it cannot follow the text (after a syntax error) it counts
// every later element start as one level deeper. A pure function, safe on any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora::script {

inline constexpr size_t kXmlMaxDepth = 1000;
inline constexpr size_t kXmlMaxAttributes = 1024;

struct XmlScan {
    bool refused = false;
    int row = 0;                   // zero-based row of the tag or attribute past a limit
    const char* reason = nullptr;  // the description of the refusal, null when accepted
    size_t depth = 0;              // the deepest element nesting counted (at least TinyXML's)
    size_t attributes = 0;         // the most attributes counted on one element
};

// Scans `text` (TinyXML's input, up to its first 0 byte) for the limits above.
XmlScan ScanXmlLimits(std::string_view text);

}  // namespace velmora::script
