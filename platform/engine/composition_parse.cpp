// The composition parser: lines to records, every count, length, index and reference checked
// before it is used. Builds a Model; creates no engine object.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>

#include "platform/engine/composition.h"
#include "platform/win32/wstr.h"

namespace composition {
namespace {

struct Token {
    enum Type { Word, Label, String } type;
    // Words, labels and strings without escapes: a view of the line. Strings with escapes: a
    // view of their unescaped bytes, kept by the tokenizer until the next line.
    std::string_view text;
    int column;
};

struct Failure {
    CKERROR code;
    std::string text;
};

[[noreturn]] void Fail(int line, int column, const std::string& cause, CKERROR code = ENGINE_ERR_BAD_COMPOSITION) {
    throw Failure{code, std::to_string(line) + ":" + std::to_string(column) + ": " + cause};
}

// Offset of the first byte that breaks UTF-8, or npos.
size_t BadUtf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Eight ASCII bytes at a time, the common case.
        if (i + 8 <= s.size()) {
            uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (!(w & 0x8080808080808080ull)) {
                i += 8;
                continue;
            }
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return i;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return i;
        if (n > 1) {
            std::u16string tmp;
            if (!plat::Utf8ToUtf16(s.substr(i, n), tmp)) return i;  // overlong, surrogate, range
        }
        i += n;
    }
    return std::string_view::npos;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Equality of two short words, compared in place (a library compare costs a call per word).
inline bool SameWord(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool LabelChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

// Appends a token field by field: a token built whole and copied in is read back from the
// stack before its parts have landed, which stalls every token of a large file.
inline void Push(std::vector<Token>& out, Token::Type type, std::string_view text, int column) {
    Token& t = out.emplace_back();
    t.type = type;
    t.text = text;
    t.column = column;
}

// Splits a line into tokens. Unescaped strings go to `store`, which keeps them until the
// next call.
void Tokenize(std::string_view s, int line, std::vector<Token>& out, std::deque<std::string>& store) {
    out.clear();
    if (!store.empty()) store.clear();
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == ' ' || c == '\t') {
            ++i;
            continue;
        }
        if (c == '#') break;
        const int col = static_cast<int>(i) + 1;
        if (c == '"') {
            ++i;
            const size_t start = i;
            while (i < s.size() && s[i] != '"' && s[i] != '\\') ++i;
            if (i < s.size() && s[i] == '"') {
                Push(out, Token::String, s.substr(start, i - start), col);
                ++i;
                continue;
            }
            std::string& text = store.emplace_back(s.substr(start, i - start));
            bool closed = false;
            while (i < s.size()) {
                const char d = s[i];
                if (d == '"') {
                    closed = true;
                    ++i;
                    break;
                }
                if (d == '\\') {
                    if (i + 1 >= s.size()) Fail(line, static_cast<int>(i) + 1, "unfinished escape");
                    const char e = s[i + 1];
                    if (e == '"' || e == '\\') text += e, i += 2;
                    else if (e == 'n') text += '\n', i += 2;
                    else if (e == 'x' && i + 3 < s.size() + 0 && HexDigit(s[i + 2]) >= 0 && HexDigit(s[i + 3]) >= 0) {
                        text += static_cast<char>(HexDigit(s[i + 2]) * 16 + HexDigit(s[i + 3]));
                        i += 4;
                    } else {
                        Fail(line, static_cast<int>(i) + 1, "unknown escape");
                    }
                    continue;
                }
                text += d;
                ++i;
            }
            if (!closed) Fail(line, col, "unterminated string");
            Push(out, Token::String, text, col);
            continue;
        }
        // Bytes that end a word: space, tab, quote and comment.
        static constexpr auto kEnds = [] {
            std::array<bool, 256> e{};
            e[' '] = e['\t'] = e['"'] = e['#'] = true;
            return e;
        }();
        size_t j = i;
        while (j < s.size() && !kEnds[static_cast<unsigned char>(s[j])]) ++j;
        const std::string_view word = s.substr(i, j - i);
        if (c == '@') {
            if (word.size() < 2) Fail(line, col, "empty label");
            for (size_t k = 1; k < word.size(); ++k)
                if (!LabelChar(word[k])) Fail(line, col + static_cast<int>(k), "bad character in label");
            Push(out, Token::Label, word.substr(1), col);
        } else {
            Push(out, Token::Word, word, col);
        }
        i = j;
    }
}

// UTF-8 of the file -> code page 936 of the engine.
std::string ToCp936(const Token& t, int line) {
    bool ascii = true;
    for (char ch : t.text) ascii = ascii && static_cast<unsigned char>(ch) < 0x80 && ch != 0;
    if (ascii) return std::string(t.text);  // ASCII is the same in both code pages
    std::u16string wide;
    std::string out;
    if (BadUtf8(t.text) != std::string_view::npos || !plat::Utf8ToUtf16(t.text, wide))
        Fail(line, t.column, "text is not valid UTF-8");
    if (!plat::Utf16ToCp936(wide, out)) Fail(line, t.column, "text holds a character code page 936 cannot hold");
    if (out.find('\0') != std::string::npos) Fail(line, t.column, "text holds a NUL character");
    return out;
}

// The common decimal form, an optional '-', digits and an optional '.' with digits, at most 15
// digits in all: the digits as a whole number (below 2^53) divided by a power of ten (at most
// 10^15). Both are exact doubles and the division rounds correctly, so the result is the one
// from_chars gives. False for every other form (ParseNumber takes those).
bool ParseSimpleDecimal(std::string_view w, double* out) {
    static constexpr double kPowers[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                         1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    size_t i = 0;
    const bool neg = !w.empty() && w[0] == '-';
    i += neg;
    uint64_t digits = 0;
    int count = 0, fraction = 0;
    const size_t intStart = i;
    for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i, ++count) digits = digits * 10 + static_cast<unsigned>(w[i] - '0');
    if (i == intStart) return false;
    if (i < w.size() && w[i] == '.') {
        const size_t fracStart = ++i;
        for (; i < w.size() && w[i] >= '0' && w[i] <= '9'; ++i, ++count) digits = digits * 10 + static_cast<unsigned>(w[i] - '0');
        fraction = static_cast<int>(i - fracStart);
        if (fraction == 0) return false;
    }
    if (i != w.size() || count > 15) return false;
    const double v = static_cast<double>(digits) / kPowers[fraction];
    *out = neg ? -v : v;
    return true;
}

}  // namespace

bool ParseNumber(std::string_view w, double* out) {
    if (ParseSimpleDecimal(w, out)) return true;
    if (w.empty()) return false;
    bool neg = false;
    std::string_view s = w;
    if (s[0] == '-' || s[0] == '+') {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    // One sign only: from_chars would read a second '-' itself ("--1" is no number).
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return false;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        uint64_t v = 0;
        auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
        if (ec != std::errc() || p != s.data() + s.size() || v > 0xFFFFFFFFull) return false;
        *out = neg ? -static_cast<double>(v) : static_cast<double>(v);
        return true;
    }
    double d = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return false;
    *out = neg ? -d : d;
    return true;
}

namespace {

// A number the engine keeps as a float: beyond the float range it would become infinite,
// which no composition can write back.
bool InFloatRange(double d) { return std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()); }

// An integer property takes any number without a fraction within [lo, hi]; the values above
// 2^31 - 1 that the range allows wrap to the negative ones.
bool WholeInRange(double d, double lo, double hi) { return d == std::floor(d) && d >= lo && d <= hi; }
int32_t ToInt32(double d) { return static_cast<int32_t>(static_cast<int64_t>(d)); }

bool ParseGuid(std::string_view w, EngineGuid* out) {
    const size_t comma = w.find(',');
    if (comma == std::string_view::npos) return false;
    double a, b;
    if (!ParseNumber(w.substr(0, comma), &a) || !ParseNumber(w.substr(comma + 1), &b)) return false;
    if (a < 0 || b < 0 || a != std::floor(a) || b != std::floor(b)) return false;
    *out = EngineGuid(static_cast<uint32_t>(a), static_cast<uint32_t>(b));
    return true;
}

// Labels to record indexes: open addressing over views of the parsed text (which outlives the
// parse), so a large file costs no allocation per label and lookups stay in one array.
class LabelTable {
public:
    // Room for `n` labels without growing.
    void Reserve(size_t n) {
        size_t want = 64;
        while (want < 2 * n) want *= 2;
        if (want > slots_.size()) Rehash(want);
    }
    static uint32_t Hash(std::string_view s) {
        uint32_t h = 2166136261u;  // FNV-1a
        for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
        return h;
    }
    // False when `label` (whose Hash is `hash`) is already defined.
    bool Add(std::string_view label, uint32_t hash, int record, CK_CLASSID cid) {
        if ((used_ + 1) * 2 > slots_.size()) Rehash(slots_.empty() ? 64 : slots_.size() * 2);
        Slot& s = slots_[Probe(slots_, label, hash)];
        if (s.record >= 0) return false;
        s = {label.data(), static_cast<uint32_t>(label.size()), hash, record, cid};
        ++used_;
        return true;
    }
    // The record of `label` and its class, or -1.
    int Find(std::string_view label, uint32_t hash, CK_CLASSID* cid) const {
        if (slots_.empty()) return -1;
        const Slot& s = slots_[Probe(slots_, label, hash)];
        *cid = s.cid;
        return s.record;
    }
    // Asks for the first slot a label of `hash` probes, ahead of its Add or Find: the table
    // of a large file is far bigger than the caches and labels hash to anywhere in it.
    void Prefetch(uint32_t hash) const {
        if (!slots_.empty()) __builtin_prefetch(&slots_[Start(hash, slots_.size() - 1)]);
    }

private:
    struct Slot {
        const char* label = nullptr;
        uint32_t size = 0;  // a label lies within one line, far below 4 GiB
        uint32_t hash = 0;
        int record = -1;
        CK_CLASSID cid = 0;  // so references are checked without reaching the record
    };
    static size_t Start(uint32_t hash, size_t mask) { return (hash ^ (hash >> 15)) & mask; }
    // The slot holding `label`, or the empty one where it would go. The table is never full.
    static size_t Probe(const std::vector<Slot>& slots, std::string_view label, uint32_t hash) {
        const size_t mask = slots.size() - 1;
        for (size_t i = Start(hash, mask);; i = (i + 1) & mask) {
            const Slot& s = slots[i];
            if (s.record < 0 || (s.hash == hash && std::string_view(s.label, s.size) == label)) return i;
        }
    }
    void Rehash(size_t size) {
        std::vector<Slot> bigger(size);
        for (const Slot& s : slots_)
            if (s.record >= 0) bigger[Probe(bigger, std::string_view(s.label, s.size), s.hash)] = s;
        slots_.swap(bigger);
    }
    std::vector<Slot> slots_;
    size_t used_ = 0;
};

struct PendingRef {
    int record, prop, slot;  // prop -1: the record's owner; record -1: timeline directive `slot`
    std::string_view label;  // a view of the parsed text
    uint32_t hash;           // LabelTable::Hash of the label
    int line, column;
    CK_CLASSID required;
};

// A label as read: entered into the table once the whole file is read, in file order, so a
// duplicate is still reported at its own line (see Parser::Run).
struct PendingLabel {
    std::string_view label;  // a view of the parsed text
    uint32_t hash;
    int record;
    CK_CLASSID cid;
    int line, column;
};

class Parser {
public:
    Parser(Model* m) : model_(m) {}

    void Run(std::string_view text);

private:
    Model* model_;
    LabelTable labels_;
    std::vector<PendingLabel> pendingLabels_;
    std::vector<PendingRef> refs_;
    std::vector<int> linked_;  // records with a "parent" or "source" reference, in file order
    int current_ = -1;       // record receiving properties
    uint64_t pixels_ = 0;    // image pixels so far
    std::vector<Token> tokens_;  // of the current line, reused
    std::deque<std::string> unescaped_;  // strings of the current line that held escapes
    bool inTimeline_ = false;
    int line_ = 0;

    const Token& Need(const std::vector<Token>& t, size_t i, Token::Type type, const char* what) {
        if (i >= t.size()) Fail(line_, t.empty() ? 1 : t.back().column, std::string("missing ") + what);
        if (t[i].type != type) Fail(line_, t[i].column, std::string("expected ") + what);
        return t[i];
    }
    double Number(const std::vector<Token>& t, size_t i, const char* what) {
        const Token& k = Need(t, i, Token::Word, what);
        double d;
        if (!ParseNumber(k.text, &d)) Fail(line_, k.column, std::string("bad number for ") + what);
        return d;
    }
    double FloatNumber(const std::vector<Token>& t, size_t i, const char* what) {
        const double d = Number(t, i, what);
        if (!InFloatRange(d)) Fail(line_, t[i].column, std::string(what) + " out of the float range");
        return d;
    }
    int32_t Integer(const std::vector<Token>& t, size_t i, const char* what, double lo, double hi) {
        const double d = Number(t, i, what);
        if (!WholeInRange(d, lo, hi)) Fail(line_, t[i].column, std::string(what) + " out of range");
        return ToInt32(d);
    }
    void End(const std::vector<Token>& t, size_t n) {
        if (t.size() > n) Fail(line_, t[n].column, "unexpected \"" + std::string(t[n].text) + "\"");
    }
    void Ref(int record, int prop, int slot, const Token& label, CK_CLASSID required) {
        refs_.push_back({record, prop, slot, label.text, LabelTable::Hash(label.text), line_, label.column, required});
    }
    void ParseRecord(const std::vector<Token>& t);
    void ParseProperty(const std::vector<Token>& t);
    bool FastProperty(std::string_view line);
    void AddVertex(const float n[5], int column);
    void ParseDirective(const std::vector<Token>& t);
    void ParseImage(const std::vector<Token>& t, Record& r, Prop& p);
    void ReadLines(std::string_view text);
    void FinishRecord();
    void AddLabels();
    void Resolve();
};

struct KindWord {
    std::string_view word;
    Kind kind;
    CK_CLASSID cid;
};
const KindWord kRecordWords[] = {
    {"level", Kind::Level, CKCID_LEVEL},       {"scene", Kind::Scene, CKCID_SCENE},
    {"mesh", Kind::Mesh, CKCID_MESH},          {"texture", Kind::Texture, CKCID_TEXTURE},
    {"group", Kind::Group, CKCID_GROUP},       {"wave-sound", Kind::WaveSound, CKCID_WAVESOUND},
};
const std::pair<std::string_view, CK_CLASSID> kObjectKinds[] = {
    {"3d-entity", CKCID_3DENTITY},     {"3d-object", CKCID_3DOBJECT}, {"body-part", CKCID_BODYPART},
    {"camera", CKCID_CAMERA},          {"target-camera", CKCID_TARGETCAMERA}, {"curve", CKCID_CURVE},
    {"character", CKCID_CHARACTER},    {"sprite3d", CKCID_SPRITE3D},  {"2d-entity", CKCID_2DENTITY},
    {"sprite", CKCID_SPRITE},          {"sprite-text", CKCID_SPRITETEXT},
};

void Parser::ParseRecord(const std::vector<Token>& t) {
    FinishRecord();
    inTimeline_ = false;
    const std::string_view kw = t[0].text;
    if (t[0].type != Token::Word) Fail(line_, t[0].column, "expected a record keyword");
    if (kw == "needs") {
        int32_t cat = Integer(t, 1, "plug-in category", 1, 4);
        EngineGuid g;
        const Token& gt = Need(t, 2, Token::Word, "plug-in GUID");
        if (!ParseGuid(gt.text, &g)) Fail(line_, gt.column, "bad GUID (expected 0xHHHHHHHH,0xHHHHHHHH)");
        End(t, 3);
        model_->needs.emplace_back(cat, g);
        return;
    }
    if (kw == "attribute-type") {
        AttributeType a;
        a.name = ToCp936(Need(t, 1, Token::String, "attribute name"), line_);
        if (t.size() > 2) {
            const Token& tt = Need(t, 2, Token::String, "parameter type name");
            a.type = EngineFindParameterTypeByName(tt.text);
            if (!a.type) Fail(line_, tt.column, "unknown parameter type \"" + std::string(tt.text) + "\"");
        }
        End(t, 3);
        model_->attributeTypes.push_back(std::move(a));
        return;
    }
    if (kw == "variable") {
        std::string name = ToCp936(Need(t, 1, Token::String, "variable name"), line_);
        int32_t v = Integer(t, 2, "variable value", -2147483648.0, 2147483647.0);
        End(t, 3);
        model_->variables.emplace_back(std::move(name), v);
        return;
    }
    if (kw == "timeline") {
        End(t, 1);
        inTimeline_ = true;
        return;
    }
    if (model_->records.size() >= kMaxRecords) Fail(line_, 1, "more than 1000000 records", ENGINE_ERR_OVER_LIMIT);
    Record r;
    // The file is at most 256 MiB, so every list index fits 32 bits.
    r.propAt = static_cast<uint32_t>(model_->props.size());
    r.vertexAt = static_cast<uint32_t>(model_->vertices.size());
    r.faceAt = static_cast<uint32_t>(model_->faces.size());
    r.line = line_;
    r.column = t[0].column;
    size_t i = 1;
    auto label = [&]() {
        if (i < t.size() && t[i].type == Token::Label) {
            const int index = static_cast<int>(model_->records.size());
            pendingLabels_.push_back({t[i].text, LabelTable::Hash(t[i].text), index, 0, line_, t[i].column});
            r.labelAt = static_cast<uint32_t>(model_->labels.size());  // the file is at most 256 MiB
            r.labelSize = static_cast<uint32_t>(t[i].text.size());
            model_->labels += t[i].text;
            ++i;
        }
    };
    bool known = false;
    for (const KindWord& k : kRecordWords) {
        if (!SameWord(kw, k.word)) continue;
        known = true;
        r.kind = k.kind;
        r.cid = k.cid;
        label();
        r.name = ToCp936(Need(t, i, Token::String, "name"), line_);
        End(t, i + 1);
    }
    if (kw == "object") {
        known = true;
        r.kind = Kind::Object;
        label();
        const Token& kt = Need(t, i, Token::Word, "object class");
        for (const auto& k : kObjectKinds)
            if (kt.text == k.first) r.cid = k.second;
        if (!r.cid) Fail(line_, kt.column, "unknown class \"" + std::string(kt.text) + "\"");
        r.name = ToCp936(Need(t, i + 1, Token::String, "name"), line_);
        End(t, i + 2);
    } else if (kw == "parameter") {
        known = true;
        r.kind = Kind::Parameter;
        r.cid = CKCID_PARAMETER;
        label();
        r.name = ToCp936(Need(t, i, Token::String, "name"), line_);
        const Token& tt = Need(t, i + 1, Token::String, "parameter type name");
        r.type = EngineFindParameterTypeByName(tt.text);
        if (!r.type) Fail(line_, tt.column, "unknown parameter type \"" + std::string(tt.text) + "\"");
        if (t.size() > i + 2) {
            const Token& vt = Need(t, i + 2, Token::String, "value");
            r.value = ToCp936(vt, line_);
            r.hasValue = true;
            EngineValue v;
            if (r.type->kind == EngineValueKind::Object || r.type->kind == EngineValueKind::ObjectArray)
                Fail(line_, vt.column, "an object parameter takes its value from a \"source\"");
            if (!EngineParseValue(*r.type, r.value, &v)) Fail(line_, vt.column, "bad value for " + std::string(r.type->name));
        }
        End(t, i + 3);
    } else if (kw == "behavior") {
        known = true;
        r.kind = Kind::Behavior;
        r.cid = CKCID_BEHAVIOR;
        label();
        const Token& gt = Need(t, i, Token::Word, "block GUID");
        if (!ParseGuid(gt.text, &r.block)) Fail(line_, gt.column, "bad GUID (expected 0xHHHHHHHH,0xHHHHHHHH)");
        const Token& ow = Need(t, i + 1, Token::Word, "\"owner\"");
        if (ow.text != "owner") Fail(line_, ow.column, "expected \"owner\"");
        Ref(static_cast<int>(model_->records.size()), -1, 0, Need(t, i + 2, Token::Label, "owner label"), CKCID_BEOBJECT);
        End(t, i + 3);
    }
    if (!known) Fail(line_, t[0].column, "unknown record \"" + std::string(kw) + "\"");
    if (r.kind == Kind::Level) {
        if (model_->level >= 0) Fail(line_, t[0].column, "a composition holds one level");
        model_->level = static_cast<int>(model_->records.size());
    }
    if (r.labelSize) pendingLabels_.back().cid = r.cid;
    model_->records.push_back(std::move(r));
    current_ = static_cast<int>(model_->records.size()) - 1;
}

// Argument kinds of a property: N number, I integer, S string, R reference, P pin (name or index).
struct PropSpec {
    const char* key;
    PropKey id;
    CK_CLASSID appliesTo;
    const char* args;
    CK_CLASSID refClass;
};
const PropSpec kProps[] = {
    {"hidden", PropKey::Hidden, CKCID_OBJECT, "", 0},
    {"attribute", PropKey::Attribute, CKCID_OBJECT, "S?S", 0},
    {"start-scene", PropKey::StartScene, CKCID_LEVEL, "R", CKCID_SCENE},
    {"member", PropKey::Member, CKCID_SCENE, "R", CKCID_SCENEOBJECT},
    {"inactive", PropKey::Inactive, CKCID_SCENE, "R", CKCID_BEHAVIOR},
    {"member", PropKey::Member, CKCID_GROUP, "R", CKCID_BEOBJECT},
    {"position", PropKey::Position, CKCID_3DENTITY, "NNN", 0},
    {"axes", PropKey::Axes, CKCID_3DENTITY, "NNNNNNNNN", 0},
    {"parent", PropKey::Parent, CKCID_3DENTITY, "R", CKCID_3DENTITY},
    {"mesh", PropKey::Mesh, CKCID_3DENTITY, "R", CKCID_MESH},
    {"z-order", PropKey::ZOrder, CKCID_RENDEROBJECT, "I", 0},
    {"fov", PropKey::Fov, CKCID_CAMERA, "N", 0},
    {"near", PropKey::Near, CKCID_CAMERA, "N", 0},
    {"far", PropKey::Far, CKCID_CAMERA, "N", 0},
    {"part", PropKey::Part, CKCID_CHARACTER, "R", CKCID_BODYPART},
    {"size", PropKey::Size, CKCID_SPRITE3D, "NN", 0},
    {"texture", PropKey::Texture, CKCID_SPRITE3D, "R", CKCID_TEXTURE},
    {"vertex", PropKey::Vertex, CKCID_MESH, "NNNNN", 0},
    {"triangle", PropKey::Triangle, CKCID_MESH, "III", 0},
    {"color", PropKey::Color, CKCID_MESH, "NNNN", 0},
    {"rect", PropKey::Rect, CKCID_2DENTITY, "NNNN", 0},
    {"homogeneous", PropKey::Homogeneous, CKCID_2DENTITY, "", 0},
    {"parent", PropKey::Parent, CKCID_2DENTITY, "R", CKCID_2DENTITY},
    {"source", PropKey::Source, CKCID_2DENTITY, "NNNN", 0},
    {"use-source", PropKey::UseSource, CKCID_2DENTITY, "", 0},
    {"color", PropKey::Color, CKCID_2DENTITY, "NNNN", 0},
    {"pickable", PropKey::Pickable, CKCID_2DENTITY, "I", 0},
    {"clip-to-parent", PropKey::ClipToParent, CKCID_2DENTITY, "", 0},
    {"absolute-children", PropKey::AbsoluteChildren, CKCID_2DENTITY, "", 0},
    {"background", PropKey::Background, CKCID_2DENTITY, "", 0},
    {"image", PropKey::Image, CKCID_SPRITE, "", 0},
    {"image", PropKey::Image, CKCID_TEXTURE, "", 0},
    {"row", PropKey::Row, CKCID_SPRITE, "", 0},
    {"row", PropKey::Row, CKCID_TEXTURE, "", 0},
    {"text", PropKey::Text, CKCID_SPRITETEXT, "S", 0},
    {"text-color", PropKey::TextColor, CKCID_SPRITETEXT, "I", 0},
    {"align", PropKey::Align, CKCID_SPRITETEXT, "I", 0},
    {"font", PropKey::Font, CKCID_SPRITETEXT, "SIIII", 0},
    {"surface", PropKey::Surface, CKCID_SPRITETEXT, "II", 0},
    {"length", PropKey::Length, CKCID_WAVESOUND, "I", 0},
    {"source", PropKey::Source, CKCID_PARAMETER, "R", CKCID_PARAMETER},
    {"object", PropKey::Object, CKCID_PARAMETER, "R", CKCID_OBJECT},
    {"name", PropKey::Name, CKCID_BEHAVIOR, "S", 0},
    {"target", PropKey::Target, CKCID_BEHAVIOR, "R", CKCID_OBJECT},
    {"version", PropKey::Version, CKCID_BEHAVIOR, "I", 0},
    {"flags", PropKey::Flags, CKCID_BEHAVIOR, "I", 0},
    {"in", PropKey::In, CKCID_BEHAVIOR, "", 0},
    {"setting", PropKey::Setting, CKCID_BEHAVIOR, "PS", 0},
    {"local", PropKey::Local, CKCID_BEHAVIOR, "PS", 0},
    {"link", PropKey::Link, CKCID_BEHAVIOR, "PRP", CKCID_BEHAVIOR},
    {"start", PropKey::Start, CKCID_BEHAVIOR, "P", 0},
};

void Parser::ParseImage(const std::vector<Token>& t, Record& r, Prop& p) {
    if (p.id == PropKey::Row) {
        // Appends a row to the record's last image given without a fill.
        Prop* img = nullptr;
        for (size_t k = model_->props.size(); k-- > r.propAt;)
            if (model_->props[k].id == PropKey::Image) {
                img = &model_->props[k];
                break;
            }
        if (!img || img->numbers.empty() || img->numbers[0] != 0) Fail(line_, t[0].column, "\"row\" without an \"image\" of rows");
        EngineImage& im = *img->image;
        if (static_cast<int>(im.pixels.size()) >= im.width * im.height) Fail(line_, t[0].column, "more rows than the image's height");
        if (static_cast<int>(t.size()) - 1 != im.width) Fail(line_, t[0].column, "a row holds one value per pixel of the width");
        for (size_t k = 1; k < t.size(); ++k)
            im.pixels.push_back(static_cast<uint32_t>(Integer(t, k, "pixel", 0, 4294967295.0)));
        return;
    }
    const int32_t w = Integer(t, 1, "image width", 1, kMaxImageSide);
    const int32_t h = Integer(t, 2, "image height", 1, kMaxImageSide);
    p.image = std::make_unique<EngineImage>();
    p.image->width = w;
    p.image->height = h;
    pixels_ += static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (pixels_ > kMaxImagePixels) Fail(line_, t[0].column, "images of more than 67108864 pixels in all", ENGINE_ERR_OVER_LIMIT);
    p.numbers = {0};  // 0: rows follow, 1: filled
    if (t.size() == 3) {
        p.image->pixels.reserve(static_cast<size_t>(w) * static_cast<size_t>(h));
        return;
    }
    const Token& mode = Need(t, 3, Token::Word, "\"fill\" or \"checker\"");
    p.numbers = {1};
    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    if (mode.text == "fill") {
        const auto c = static_cast<uint32_t>(Integer(t, 4, "colour", 0, 4294967295.0));
        End(t, 5);
        p.image->pixels.assign(n, c);
    } else if (mode.text == "checker") {
        const auto a = static_cast<uint32_t>(Integer(t, 4, "colour", 0, 4294967295.0));
        const auto b = static_cast<uint32_t>(Integer(t, 5, "colour", 0, 4294967295.0));
        const int32_t cell = Integer(t, 6, "cell size", 1, kMaxImageSide);
        End(t, 7);
        p.image->pixels.resize(n);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x)
                p.image->pixels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                    ((x / cell + y / cell) % 2) ? b : a;
    } else {
        Fail(line_, mode.column, "expected \"fill\" or \"checker\"");
    }
}

// The spec of property keyword `word` for a record of class `cid`, or null. The specs of each
// keyword are kept in table order in buckets by length and first and last letters, built
// once: a property line costs a few byte compares to find its keyword.
const PropSpec* FindSpec(std::string_view word, CK_CLASSID cid) {
    struct Keyed {
        std::string_view key;
        const PropSpec* spec;
    };
    constexpr size_t kBuckets = 64;
    auto bucketOf = [](std::string_view w) {
        return (w.size() * 31 + static_cast<unsigned char>(w.front()) + static_cast<unsigned char>(w.back()) * 7) % kBuckets;
    };
    static const std::array<std::vector<Keyed>, kBuckets> byKey = [&] {
        std::array<std::vector<Keyed>, kBuckets> b;
        for (const PropSpec& spec : kProps) b[bucketOf(spec.key)].push_back({spec.key, &spec});
        return b;
    }();
    for (const Keyed& k : byKey[bucketOf(word)])
        if (SameWord(k.key, word) && EngineClassIsDerivedFrom(cid, k.spec->appliesTo)) return k.spec;
    return nullptr;
}

void Parser::AddVertex(const float n[5], int column) {
    const Record& r = model_->records[static_cast<size_t>(current_)];
    if (model_->vertices.size() - r.vertexAt >= kMaxVertices)
        Fail(line_, column, "more than 1000000 vertices in a mesh", ENGINE_ERR_OVER_LIMIT);
    model_->vertices.push_back({{n[0], n[1], n[2]}, n[3], n[4]});
}

// A property line whose words are plain ASCII (no quote, comment or escape) and whose
// keyword takes only numbers and labels, read straight from the line with the same checks as
// ParseProperty. False, with nothing added, for any other line and for any fault, which the
// general path then reports with its line, column and cause.
bool Parser::FastProperty(std::string_view s) {
    constexpr size_t kMaxWords = 10;  // "axes" and its nine numbers
    std::string_view words[kMaxWords];
    int columns[kMaxWords];
    size_t n = 0;
    // Byte classes: 0 part of a word, 1 between words, 2 not for this path.
    static constexpr auto kClass = [] {
        std::array<uint8_t, 256> k{};
        k[' '] = k['\t'] = 1;
        k['"'] = k['#'] = 2;
        for (size_t c = 0x80; c < 256; ++c) k[c] = 2;
        return k;
    }();
    auto classOf = [&](size_t i) { return kClass[static_cast<unsigned char>(s[i])]; };
    for (size_t i = 0; i < s.size();) {
        if (classOf(i) == 1) {
            ++i;
            continue;
        }
        if (n == kMaxWords) return false;
        const size_t start = i;
        for (uint8_t k; i < s.size() && (k = classOf(i)) != 1; ++i)
            if (k == 2) return false;
        words[n] = s.substr(start, i - start);
        columns[n] = static_cast<int>(start) + 1;
        ++n;
    }
    if (n == 0 || words[0][0] == '@') return false;
    const Record& r = model_->records[static_cast<size_t>(current_)];
    const PropSpec* spec = FindSpec(words[0], r.cid);
    if (!spec) return false;
    double d;
    if (spec->id == PropKey::Vertex) {
        if (n != 6) return false;
        float v[5];
        for (size_t k = 0; k < 5; ++k) {
            if (!ParseNumber(words[k + 1], &d) || !InFloatRange(d)) return false;
            v[k] = static_cast<float>(d);
        }
        if (model_->vertices.size() - r.vertexAt >= kMaxVertices) return false;
        AddVertex(v, columns[0]);
        return true;
    }
    if (spec->id == PropKey::Triangle) {
        if (n != 4) return false;
        int32_t v[3];
        for (size_t k = 0; k < 3; ++k) {
            if (!ParseNumber(words[k + 1], &d) || !WholeInRange(d, -2147483648.0, 4294967295.0)) return false;
            v[k] = ToInt32(d);
            if (v[k] < 0) return false;
        }
        model_->faces.push_back({{v[0], v[1], v[2]}, line_, columns[0]});
        return true;
    }
    if (spec->id == PropKey::In || spec->id == PropKey::Image || spec->id == PropKey::Row) return false;
    InlineList<double, 9> numbers;
    size_t refWords[2];
    size_t refs = 0, w = 1;
    for (const char* a = spec->args; *a; ++a, ++w) {
        if (w >= n) return false;
        const std::string_view word = words[w];
        if (*a == 'N') {
            if (!ParseNumber(word, &d) || !InFloatRange(d)) return false;
            numbers.push_back(d);
        } else if (*a == 'I') {
            if (!ParseNumber(word, &d) || !WholeInRange(d, -2147483648.0, 4294967295.0)) return false;
            numbers.push_back(ToInt32(d));
        } else if (*a == 'R') {
            if (word.size() < 2 || word[0] != '@' || refs == 2) return false;
            for (size_t k = 1; k < word.size(); ++k)
                if (!LabelChar(word[k])) return false;
            refWords[refs++] = w;
        } else {
            return false;  // texts, pins and optional arguments
        }
    }
    if (w != n) return false;
    const int propIndex = static_cast<int>(model_->props.size());
    Prop& p = model_->props.emplace_back();
    p.key = spec->key;
    p.id = spec->id;
    p.line = line_;
    p.column = columns[0];
    p.numbers = numbers;
    for (size_t k = 0; k < refs; ++k) {
        const std::string_view label = words[refWords[k]].substr(1);
        refs_.push_back({current_, propIndex, static_cast<int>(k), label, LabelTable::Hash(label), line_,
                         columns[refWords[k]], spec->refClass});
        p.refs.push_back(-1);
    }
    if (refs && (p.id == PropKey::Parent || p.id == PropKey::Source) && (linked_.empty() || linked_.back() != current_))
        linked_.push_back(current_);
    return true;
}

void Parser::ParseProperty(const std::vector<Token>& t) {
    if (current_ < 0) Fail(line_, t[0].column, "a property line outside a record");
    Record& r = model_->records[static_cast<size_t>(current_)];
    if (t[0].type != Token::Word) Fail(line_, t[0].column, "expected a property keyword");
    const PropSpec* spec = FindSpec(t[0].text, r.cid);  // a word token is never empty
    if (!spec) Fail(line_, t[0].column, "\"" + std::string(t[0].text) + "\" is not a property of a " + EngineClassName(r.cid));
    if (spec->id == PropKey::Vertex) {
        float n[5];
        for (size_t i = 0; i < 5; ++i) n[i] = static_cast<float>(FloatNumber(t, i + 1, spec->key));
        End(t, 6);
        AddVertex(n, t[0].column);
        return;
    }
    if (spec->id == PropKey::Triangle) {
        int32_t n[3];
        for (size_t i = 0; i < 3; ++i) n[i] = Integer(t, i + 1, spec->key, -2147483648.0, 4294967295.0);
        End(t, 4);
        if (n[0] < 0 || n[1] < 0 || n[2] < 0) Fail(line_, t[0].column, "negative vertex index");
        model_->faces.push_back({{n[0], n[1], n[2]}, line_, t[0].column});
        return;
    }
    const int propIndex = static_cast<int>(model_->props.size());
    // Built in place: a failure refuses the whole file, so a half-made property never stays.
    Prop& p = model_->props.emplace_back();
    p.key = spec->key;
    p.id = spec->id;
    p.line = line_;
    p.column = t[0].column;
    if (p.id == PropKey::Image || p.id == PropKey::Row) {
        ParseImage(t, r, p);
        if (p.id == PropKey::Row) model_->props.pop_back();  // its pixels went to the image
        return;
    }
    if (p.id == PropKey::In) {
        // in PIN "value" | in PIN source @param | in PIN object @object | in PIN output @behavior PIN
        const Token& pin = t.size() > 1 ? t[1] : Need(t, 1, Token::String, "pin");
        double idx = -1;
        if (pin.type == Token::String) p.texts.push_back(ToCp936(pin, line_));
        else if (pin.type == Token::Word && ParseNumber(pin.text, &idx) && idx >= 0 && idx == std::floor(idx)) p.texts.push_back("");
        else Fail(line_, pin.column, "expected a pin name or index");
        p.numbers.push_back(idx);
        // numbers[1]: 0 a value, 1 a source parameter, 2 an object, 3 another behaviour's output.
        if (t.size() > 2 && t[2].type == Token::String) {
            p.numbers.push_back(0);
            p.texts.push_back(ToCp936(t[2], line_));
            End(t, 3);
        } else if (t.size() > 2 && t[2].type == Token::Word && t[2].text == "source") {
            p.numbers.push_back(1);
            Ref(current_, propIndex, 0, Need(t, 3, Token::Label, "parameter label"), CKCID_PARAMETER);
            p.refs.push_back(-1);
            End(t, 4);
        } else if (t.size() > 2 && t[2].type == Token::Word && t[2].text == "object") {
            p.numbers.push_back(2);
            Ref(current_, propIndex, 0, Need(t, 3, Token::Label, "object label"), CKCID_OBJECT);
            p.refs.push_back(-1);
            End(t, 4);
        } else if (t.size() > 2 && t[2].type == Token::Word && t[2].text == "output") {
            p.numbers.push_back(3);
            Ref(current_, propIndex, 0, Need(t, 3, Token::Label, "behavior label"), CKCID_BEHAVIOR);
            p.refs.push_back(-1);
            const Token& out = Need(t, 4, Token::String, "output parameter name");
            p.texts.push_back(ToCp936(out, line_));
            End(t, 5);
        } else {
            Fail(line_, t.size() > 2 ? t[2].column : t[0].column, "expected a value, \"source\", \"object\" or \"output\"");
        }
        return;
    }
    size_t i = 1;
    bool optional = false;
    for (const char* a = spec->args; *a; ++a) {
        if (*a == '?') {
            optional = true;
            continue;
        }
        if (optional && i >= t.size()) break;
        switch (*a) {
        case 'N': p.numbers.push_back(FloatNumber(t, i, p.key)); break;
        case 'I': p.numbers.push_back(Integer(t, i, p.key, -2147483648.0, 4294967295.0)); break;
        case 'S': p.texts.push_back(ToCp936(Need(t, i, Token::String, "text"), line_)); break;
        case 'R':
            Ref(current_, propIndex, static_cast<int>(p.refs.size()), Need(t, i, Token::Label, "label"), spec->refClass);
            p.refs.push_back(-1);
            if ((p.id == PropKey::Parent || p.id == PropKey::Source) && (linked_.empty() || linked_.back() != current_))
                linked_.push_back(current_);
            break;
        case 'P': {
            if (i >= t.size()) Need(t, i, Token::String, "pin");
            double idx = -1;
            if (t[i].type == Token::String) p.texts.push_back(ToCp936(t[i], line_));
            else if (t[i].type == Token::Word && ParseNumber(t[i].text, &idx) && idx >= 0 && idx == std::floor(idx)) p.texts.push_back("");
            else Fail(line_, t[i].column, "expected a pin name or index");
            p.numbers.push_back(idx);
            break;
        }
        }
        ++i;
    }
    End(t, i);
}

void Parser::ParseDirective(const std::vector<Token>& t) {
    // at TIME [once] ACTION ... ; TIME: 500ms, 2s, or "frame N"
    const Token& at = Need(t, 0, Token::Word, "\"at\"");
    if (at.text != "at") Fail(line_, at.column, "expected \"at\"");
    Directive d;
    size_t i = 1;
    const Token& when = Need(t, i, Token::Word, "time");
    if (when.text == "frame") {
        d.atFrame = true;
        d.at = Integer(t, i + 1, "frame", 0, 2147483647.0);
        i += 2;
    } else {
        std::string_view w = when.text;
        double scale = 0;
        if (w.size() > 2 && w.substr(w.size() - 2) == "ms") scale = 1, w.remove_suffix(2);
        else if (w.size() > 1 && w.back() == 's') scale = 1000, w.remove_suffix(1);
        double v;
        if (!scale || !ParseNumber(w, &v) || v < 0) Fail(line_, when.column, "expected a time such as 500ms or 2s");
        d.at = v * scale;
        ++i;
    }
    if (i < t.size() && t[i].type == Token::Word && t[i].text == "once") {
        d.once = true;
        ++i;
    }
    const Token& action = Need(t, i, Token::Word, "action");
    const int index = static_cast<int>(model_->timeline.size());
    auto target = [&](size_t k, CK_CLASSID cls) {
        Ref(-1, -1, index, Need(t, k, Token::Label, "label"), cls);
    };
    const std::string_view a = action.text;
    if (a == "set-attribute" || a == "remove-attribute") {
        d.kind = a == "set-attribute" ? EngineTimelineDirective::SetAttribute : EngineTimelineDirective::RemoveAttribute;
        target(i + 1, CKCID_OBJECT);
        d.name = ToCp936(Need(t, i + 2, Token::String, "attribute name"), line_);
        if (d.kind == EngineTimelineDirective::SetAttribute && t.size() > i + 3) {
            d.value = ToCp936(Need(t, i + 3, Token::String, "value"), line_);
            d.hasValue = true;
            End(t, i + 4);
        } else {
            End(t, i + 3);
        }
    } else if (a == "activate") {
        d.kind = EngineTimelineDirective::Activate;
        target(i + 1, CKCID_BEHAVIOR);
        d.name = ToCp936(Need(t, i + 2, Token::String, "input name"), line_);
        End(t, i + 3);
    } else if (a == "message") {
        d.kind = EngineTimelineDirective::SendMessage;
        target(i + 1, CKCID_OBJECT);
        d.name = ToCp936(Need(t, i + 2, Token::String, "message type"), line_);
        End(t, i + 3);
    } else if (a == "variable") {
        d.kind = EngineTimelineDirective::SetVariable;
        d.name = ToCp936(Need(t, i + 1, Token::String, "variable name"), line_);
        d.value = std::to_string(Integer(t, i + 2, "variable value", -2147483648.0, 2147483647.0));
        End(t, i + 3);
    } else if (a == "console") {
        d.kind = EngineTimelineDirective::Console;
        d.name = ToCp936(Need(t, i + 1, Token::String, "text"), line_);
        End(t, i + 2);
    } else {
        Fail(line_, action.column, "unknown timeline action \"" + std::string(a) + "\"");
    }
    model_->timeline.push_back(std::move(d));
}

void Parser::FinishRecord() {
    if (current_ < 0) return;
    Record& r = model_->records[static_cast<size_t>(current_)];
    r.propCount = static_cast<uint32_t>(model_->props.size() - r.propAt);
    r.vertexCount = static_cast<uint32_t>(model_->vertices.size() - r.vertexAt);
    r.faceCount = static_cast<uint32_t>(model_->faces.size() - r.faceAt);
    for (const Prop& p : model_->Props(r)) {
        if (p.id == PropKey::Image && static_cast<int>(p.image->pixels.size()) != p.image->width * p.image->height)
            Fail(p.line, p.column, "the image has fewer rows than its height");
    }
    // Indexes are not negative (checked per line) and the count is at most 1,000,000.
    const auto vertices = static_cast<int32_t>(r.vertexCount);
    for (const MeshFace& f : model_->Faces(r))
        if (f.face.a >= vertices || f.face.b >= vertices || f.face.c >= vertices)
            Fail(f.line, f.column, "vertex index out of range");
    current_ = -1;
}

void Parser::AddLabels() {
    constexpr size_t kAhead = 8;
    labels_.Reserve(pendingLabels_.size());
    for (size_t i = 0; i < pendingLabels_.size(); ++i) {
        if (i + kAhead < pendingLabels_.size()) labels_.Prefetch(pendingLabels_[i + kAhead].hash);
        const PendingLabel& l = pendingLabels_[i];
        if (!labels_.Add(l.label, l.hash, l.record, l.cid)) Fail(l.line, l.column, "duplicate label @" + std::string(l.label));
    }
    pendingLabels_.clear();
}

void Parser::Resolve() {
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < refs_.size(); ++i) {
        if (i + kAhead < refs_.size()) labels_.Prefetch(refs_[i + kAhead].hash);
        const PendingRef& ref = refs_[i];
        CK_CLASSID cid = 0;
        const int found = labels_.Find(ref.label, ref.hash, &cid);
        if (found < 0) Fail(ref.line, ref.column, "no record has the label @" + std::string(ref.label));
        if (!EngineClassIsDerivedFrom(cid, ref.required))
            Fail(ref.line, ref.column, "@" + std::string(ref.label) + " is a " + EngineClassName(cid) + ", not a " +
                                           EngineClassName(ref.required));
        if (ref.record < 0) {
            model_->timeline[static_cast<size_t>(ref.slot)].target = found;
        } else if (ref.prop < 0) {
            model_->records[static_cast<size_t>(ref.record)].owner = found;
        } else {
            model_->props[static_cast<size_t>(ref.prop)].refs[static_cast<size_t>(ref.slot)] = found;
        }
    }
    // Parent and source chains: acyclic and at most 64 deep.
    auto link = [&](int record, PropKey key) -> const Prop* {
        for (const Prop& p : model_->Props(model_->records[static_cast<size_t>(record)]))
            if (p.id == key && !p.refs.empty()) return &p;
        return nullptr;
    };
    const std::pair<PropKey, const char*> chains[] = {{PropKey::Parent, "parent"}, {PropKey::Source, "source"}};
    for (const int r : linked_) {
        for (const auto& [id, key] : chains) {
            const Prop* first = link(r, id);
            if (!first) continue;
            int depth = 1;
            for (int at = first->refs[0]; at >= 0;) {
                if (at == r) Fail(first->line, first->column, std::string("cyclic ") + key + " chain");
                if (++depth > kMaxChain) Fail(first->line, first->column, std::string(key) + " chain deeper than 64", ENGINE_ERR_OVER_LIMIT);
                const Prop* next = link(at, id);
                at = next ? next->refs[0] : -1;
            }
        }
    }
}

// Lines that begin in column 1 with a letter: an upper bound of the records (each record line
// takes at least eight bytes).
size_t RecordLinesBound(std::string_view text) {
    size_t n = 0;
    for (size_t at = text.find('\n'); at != std::string_view::npos && at + 1 < text.size(); at = text.find('\n', at + 1)) {
        const char c = text[at + 1];
        n += (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    return std::min({n, text.size() / 8, kMaxRecords});
}

void Parser::Run(std::string_view text) {
    // Labels enter the table after the last line. A failure on a line comes after every label
    // read so far, so a duplicate among those is the earlier fault and is the one reported.
    try {
        ReadLines(text);
    } catch (const Failure&) {
        AddLabels();
        throw;
    }
    AddLabels();
    Resolve();
}

void Parser::ReadLines(std::string_view text) {
    size_t pos = 0;
    bool first = true;
    // The record list grows once; the property list starts with room for one property per
    // record (what a file of objects and their meshes holds) and grows from there.
    const size_t records = RecordLinesBound(text);
    model_->records.reserve(records);
    model_->props.reserve(records);
    pendingLabels_.reserve(records);
    while (pos <= text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) nl = text.size();
        std::string_view line = text.substr(pos, nl - pos);
        ++line_;
        if (line.size() > kMaxLineBytes) Fail(line_, static_cast<int>(kMaxLineBytes) + 1, "line longer than 65536 bytes", ENGINE_ERR_OVER_LIMIT);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Most lines of a large file are property lines of plain words: read straight from
        // the line. Any other line, and any fault, takes the general path below.
        if (!first && current_ >= 0 && !inTimeline_ && !line.empty() && (line[0] == ' ' || line[0] == '\t') &&
            FastProperty(line)) {
            if (nl == text.size()) break;
            pos = nl + 1;
            continue;
        }
        const size_t bad = BadUtf8(line);
        if (bad != std::string_view::npos) Fail(line_, static_cast<int>(bad) + 1, "invalid UTF-8");
        if (first) {
            first = false;
            std::vector<Token> t;
            Tokenize(line, line_, t, unescaped_);
            if (t.empty() || t[0].type != Token::Word || t[0].text != "VMCOMP")
                Fail(1, 1, "not a composition (the first line is not \"VMCOMP 1\")", ENGINE_ERR_NOT_COMPOSITION);
            if (t.size() != 2 || t[1].text != "1") Fail(1, t.size() > 1 ? t[1].column : 7, "composition version is not 1");
        } else {
            std::vector<Token>& t = tokens_;
            Tokenize(line, line_, t, unescaped_);
            if (!t.empty()) {
                const bool indented = line[0] == ' ' || line[0] == '\t';
                if (!indented) ParseRecord(t);
                else if (inTimeline_) ParseDirective(t);
                else ParseProperty(t);
            }
        }
        if (nl == text.size()) break;
        pos = nl + 1;
    }
    if (first) Fail(1, 1, "not a composition (empty)", ENGINE_ERR_NOT_COMPOSITION);
    FinishRecord();
}

}  // namespace

bool Parse(const char* data, size_t size, Model* model, std::string* error, CKERROR* code) {
    *model = Model();
    if (size > kMaxFileBytes) {
        *error = "1:1: file larger than 256 MiB";
        *code = ENGINE_ERR_OVER_LIMIT;
        return false;
    }
    try {
        Parser parser(model);
        parser.Run(std::string_view(data, size));
    } catch (const Failure& f) {
        *model = Model();
        *error = f.text;
        *code = f.code;
        return false;
    } catch (const std::bad_alloc&) {
        *model = Model();
        *error = "1:1: out of memory";
        *code = ENGINE_ERR_OUT_OF_MEMORY;
        return false;
    }
    error->clear();
    *code = ENGINE_OK;
    return true;
}

}  // namespace composition
