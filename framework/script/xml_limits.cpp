// The limits pre-scan: TinyXML's reading of markup without building anything, one pass.
#include "framework/script/xml_limits.h"

#include <cstring>

namespace velmora::script {
namespace {

constexpr const char* kTooDeep = "Error elements nested deeper than 1000 levels.";
constexpr const char* kTooWide = "Error more than 1024 attributes on one element.";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// TinyXML takes every byte from 127 up for a letter.
bool IsAlpha(unsigned char c) { return c >= 127 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAlnum(unsigned char c) { return IsAlpha(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text.data()), n_(text.size()) {
        if (const void* zero = std::memchr(s_, 0, n_)) n_ = static_cast<size_t>(static_cast<const char*>(zero) - s_);
    }

    XmlScan Run() {
        // Each pass of the loop reads one item of the content of the innermost open element
        // (the document's top level at depth 0).
        while (!result_.refused) {
            SkipWhite();
            if (p_ >= n_) break;
            if (s_[p_] != '<') {
                if (depth_ == 0) break;  // TinyXML stops reading the top level here
                if (!Text()) return Fallback();
                continue;
            }
            if (depth_ > 0 && At(p_ + 1) == '/') {  // an end tag: up to its '>'
                if (!SkipPast(">", p_ + 2)) break;
                --depth_;
            } else if (Starts("<?xml", true)) {
                if (!Declaration()) return Fallback();
            } else if (Starts("<!--", false)) {
                if (!SkipPast("-->", p_ + 4)) break;
            } else if (Starts("<![CDATA[", false)) {
                if (!SkipPast("]]>", p_ + 9)) break;
            } else if (Starts("<!", false)) {
                if (!SkipPast(">", p_ + 1)) break;
            } else if (IsAlpha(static_cast<unsigned char>(At(p_ + 1))) || At(p_ + 1) == '_') {
                if (!Element()) return result_.refused ? result_ : Fallback();
            } else {  // anything else after '<' is an unknown node up to its '>'
                if (!SkipPast(">", p_ + 1)) break;
            }
        }
        return result_;
    }

private:
    char At(size_t i) const { return i < n_ ? s_[i] : '\0'; }

    bool Starts(const char* tag, bool ignoreCase) const {
        for (size_t i = 0; tag[i] != 0; ++i) {
            const char c = At(p_ + i);
            if (ignoreCase ? Lower(c) != tag[i] : c != tag[i]) return false;
        }
        return true;
    }

    // TinyXML's white space, which also skips the UTF-8 forms of U+FEFF, U+FFFE and U+FFFF.
    void SkipWhite() {
        while (p_ < n_) {
            if (s_[p_] == '\xEF' &&
                ((At(p_ + 1) == '\xBB' && At(p_ + 2) == '\xBF') ||
                 (At(p_ + 1) == '\xBF' && (At(p_ + 2) == '\xBE' || At(p_ + 2) == '\xBF')))) {
                p_ += 3;
            } else if (IsSpace(s_[p_])) {
                ++p_;
            } else {
                break;
            }
        }
    }

    // Moves past the first `end` found from `from`; false (at the end) when there is none.
    bool SkipPast(const char* end, size_t from) {
        const size_t length = std::strlen(end);
        const std::string_view rest(s_, n_);
        const size_t found = from <= n_ ? rest.find(std::string_view(end, length), from) : std::string_view::npos;
        if (found == std::string_view::npos) {
            p_ = n_;
            return false;
        }
        p_ = found + length;
        return true;
    }

    bool ReadName() {
        if (p_ >= n_ || !(IsAlpha(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_')) return false;
        ++p_;
        while (p_ < n_) {
            const char c = s_[p_];
            if (!(IsAlnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':')) break;
            ++p_;
        }
        return true;
    }

    // One character reference or entity at '&', read as TinyXML reads it: "&#x" and "&#" run to
    // the next ';' anywhere further on, and are good when every character between that ';' and
    // the nearest 'x' (or '#') before it is a digit. False where TinyXML fails.
    bool Entity() {
        if (At(p_ + 1) == '#' && At(p_ + 2) != 0) {
            const bool hex = At(p_ + 2) == 'x';
            if (hex && At(p_ + 3) == 0) return false;
            const void* semi = std::memchr(s_ + p_ + 3 - (hex ? 0 : 1), ';', n_ - (p_ + 3 - (hex ? 0 : 1)));
            if (semi == nullptr) return false;
            const size_t q = static_cast<size_t>(static_cast<const char*>(semi) - s_);
            const char stop = hex ? 'x' : '#';
            for (size_t k = q - 1; s_[k] != stop; --k)
                if (!(hex ? IsHex(s_[k]) : IsDigit(s_[k]))) return false;
            p_ = q + 1;
            return true;
        }
        for (const char* named : {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;"}) {
            if (Starts(named, false)) {
                p_ += std::strlen(named);
                return true;
            }
        }
        ++p_;  // an unknown entity: the '&' is dropped
        return true;
    }

    // Text content up to the next '<'; false where TinyXML fails (a bad reference, the end).
    bool Text() {
        while (p_ < n_ && s_[p_] != '<') {
            if (s_[p_] == '&') {
                if (!Entity()) return false;
            } else {
                ++p_;
            }
        }
        return p_ < n_;
    }

    // An attribute value after '=' and blanks: quoted up to its quote, or bare up to a blank,
    // '/' or '>'. False where TinyXML fails.
    bool Value() {
        if (p_ >= n_) return false;
        const char quote = s_[p_];
        if (quote == '"' || quote == '\'') {
            ++p_;
            while (p_ < n_ && s_[p_] != quote) {
                if (s_[p_] == '&') {
                    if (!Entity()) return false;
                } else {
                    ++p_;
                }
            }
            if (p_ >= n_) return false;
            ++p_;
            return p_ < n_;
        }
        while (p_ < n_ && !IsSpace(s_[p_]) && s_[p_] != '/' && s_[p_] != '>') {
            if (s_[p_] == '"' || s_[p_] == '\'') return false;
            ++p_;
        }
        return true;
    }

    // name, blanks, '=', blanks, value.
    bool Attribute() {
        if (!ReadName()) return false;
        SkipWhite();
        if (At(p_) != '=') return false;
        ++p_;
        SkipWhite();
        return Value();
    }

    // "<?xml" and its version, encoding and standalone attributes up to '>'.
    bool Declaration() {
        p_ += 5;
        while (p_ < n_) {
            if (s_[p_] == '>') {
                ++p_;
                return true;
            }
            SkipWhite();
            if (p_ >= n_) return false;
            if (Starts("version", true) || Starts("encoding", true) || Starts("standalone", true)) {
                if (!Attribute()) return false;
            } else {
                while (p_ < n_ && s_[p_] != '>' && !IsSpace(s_[p_])) ++p_;
            }
        }
        return false;
    }

    // A start tag at '<'. Refuses past the limits; false where TinyXML fails.
    bool Element() {
        const size_t start = p_;
        if (depth_ + 1 > kXmlMaxDepth) return Refuse(start, kTooDeep);
        ++p_;
        ReadName();
        size_t attributes = 0;
        for (;;) {
            SkipWhite();
            if (p_ >= n_) return false;
            if (s_[p_] == '/') {
                if (At(p_ + 1) != '>') return false;
                p_ += 2;
                Opened(depth_ + 1);
                return true;
            }
            if (s_[p_] == '>') {
                ++p_;
                ++depth_;
                Opened(depth_);
                return true;
            }
            const size_t at = p_;
            if (!Attribute() || p_ >= n_) return false;
            if (++attributes > kXmlMaxAttributes) return Refuse(at, kTooWide);
            if (attributes > result_.attributes) result_.attributes = attributes;
        }
    }

    void Opened(size_t depth) {
        if (depth > result_.depth) result_.depth = depth;
    }

    bool Refuse(size_t at, const char* reason) {
        result_.refused = true;
        result_.reason = reason;
        result_.row = RowOf(at);
        return false;
    }

    // Rows as TinyXML counts them: LF, CR LF and a lone CR each end one.
    int RowOf(size_t at) const {
        int row = 0;
        for (size_t i = 0; i < at; ++i) {
            if (s_[i] == '\n' || (s_[i] == '\r' && At(i + 1) != '\n')) ++row;
        }
        return row;
    }

    // After a point where TinyXML stops with an error, every later "<" and a letter counts as an
    // element one level deeper than the one before it.
    XmlScan Fallback() {
        for (size_t i = p_; i < n_ && !result_.refused; ++i) {
            if (s_[i] != '<' || !(IsAlpha(static_cast<unsigned char>(At(i + 1))) || At(i + 1) == '_')) continue;
            if (depth_ + 1 > kXmlMaxDepth) {
                Refuse(i, kTooDeep);
                break;
            }
            Opened(++depth_);
        }
        return result_;
    }

    const char* s_;
    size_t n_;
    size_t p_ = 0;
    size_t depth_ = 0;
    XmlScan result_;
};

}  // namespace

XmlScan ScanXmlLimits(std::string_view text) { return Scanner(text).Run(); }

}  // namespace velmora::script
