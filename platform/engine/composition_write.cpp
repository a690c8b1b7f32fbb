// The composition writer: the canonical text of a context's objects, in creation order, with
// labels @o1, @o2 ... and floats in their shortest round-trip form, so that loading its output
// and writing again gives the same bytes.
#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "platform/engine/composition.h"
#include "platform/win32/wstr.h"

namespace composition {
namespace {

std::string Quote(const std::string& cp936) {
    bool ascii = true;
    // The cast matters where char is signed: byte 0xD6 would otherwise be negative, compare below
    // 0x80 and pass for ASCII.
    for (char ch : cp936) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
    std::u16string wide;
    std::string utf8;
    if (ascii) utf8 = cp936;  // ASCII is the same in both code pages
    else if (!plat::Cp936ToUtf16(cp936, wide) || !plat::Utf16ToUtf8(wide, utf8)) utf8 = "?";
    std::string out = "\"";
    // Reading the bytes as unsigned keeps UTF-8 lead and continuation bytes (0x80 and up) out of
    // the control-character branch, so they reach the output unchanged.
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            // A newline has to be escaped because the format is line based: a raw one inside a
            // name would end the property early.
            out += "\\n";
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            // Two hex digits cover any byte, so a tab becomes \x09 and DEL becomes \x7F. That is
            // four characters plus the terminator, which fits in buf.
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Shortest text that reads back to the same float, so 0.1f gives 0.1 and not 0.100000001. to_chars
// ignores the locale, so the decimal separator is a dot on any machine.
std::string F(float f) {
    char buf[32];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f);
    return ec == std::errc() ? std::string(buf, p) : "0";
}

// Double version of F, used for timeline times: 12.5 becomes 12.5, to which Run adds "ms".
std::string D(double d) {
    char buf[40];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
    return ec == std::errc() ? std::string(buf, p) : "0";
}

// Appends a float in its shortest round-trip form, after a space.
void AppendF(std::string& out, float f) {
    char buf[32];
    buf[0] = ' ';
    auto [p, ec] = std::to_chars(buf + 1, buf + sizeof buf, f);
    // If the conversion fails, the text becomes " 0", so a vertex line keeps its full count of
    // numbers.
    if (ec != std::errc()) buf[1] = '0', p = buf + 2;
    out.append(buf, p);
}

// Appends a whole number after a space.
void AppendI(std::string& out, int64_t v) {
    // The longest int64_t takes 20 characters with its sign, so 24 leaves room for the leading
    // space.
    char buf[24];
    buf[0] = ' ';
    auto [p, ec] = std::to_chars(buf + 1, buf + sizeof buf, v);
    out.append(buf, ec == std::errc() ? p : buf + 1);
}

// Fixed width with leading zeros: 255 gives 0x000000FF. That is ten characters and a terminator in
// a buffer of 16.
std::string Hex(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

// Both halves joined by a comma without a space, so the pair stays one word on its line:
// 0x00000001,0x00000002.
std::string Guid(const EngineGuid& g) { return Hex(g.d1) + "," + Hex(g.d2); }

// Kind word for classes that Object writes under the shared "object" keyword. Classes with a
// keyword of their own, such as mesh or texture, are not listed here, and null comes back for
// them.
const char* ObjectKind(CK_CLASSID cid) {
    switch (cid) {
    case CKCID_3DENTITY: return "3d-entity";
    case CKCID_3DOBJECT: return "3d-object";
    case CKCID_BODYPART: return "body-part";
    case CKCID_CAMERA: return "camera";
    case CKCID_TARGETCAMERA: return "target-camera";
    case CKCID_CURVE: return "curve";
    case CKCID_CHARACTER: return "character";
    case CKCID_SPRITE3D: return "sprite3d";
    case CKCID_2DENTITY: return "2d-entity";
    case CKCID_SPRITE: return "sprite";
    case CKCID_SPRITETEXT: return "sprite-text";
    default: return nullptr;
    }
}

// Builds the text in out_ in one pass over the context. Run fills labels_ before it writes the
// first object, and Object and Behavior read it to turn ids into @labels, so a reference to an
// object written further down resolves too. The context is read through a plain pointer and has to
// outlive the writer.
class Writer {
public:
    explicit Writer(EngineContext* c) : c_(c) {}
    std::string Run();

private:
    EngineContext* c_;
    std::unordered_map<EngineObjectId, std::string> labels_;
    std::string out_;

    bool Saved(const CKObject* o) const;
    // Null means the object is not part of the output, which is how callers decide to leave a
    // reference out.
    const std::string* Label(EngineObjectId id) const {
        auto it = labels_.find(id);
        return it == labels_.end() ? nullptr : &it->second;
    }
    void Line(const std::string& s) {
        out_ += s;
        out_ += '\n';
    }
    // Two leading spaces mark a property of the last unindented line, so a header must go out
    // through Line before its properties.
    void Prop(const std::string& s) {
        out_ += "  ";
        out_ += s;
        out_ += '\n';
    }
    void Common(const CKObject* o);
    void Image(const EngineImage& im);
    void Object(const CKObject* o);
    void Behavior(const EngineBehavior* b);
};

// Decides which objects get a label and a block of their own. Input, output and local parameters
// are refused here because Behavior writes them inside their behaviour's block.
bool Writer::Saved(const CKObject* o) const {
    if (!o || (o->GetObjectFlags() & ENGINE_OBJECT_NOT_SAVED)) return false;
    if (auto* p = As<EngineParameter>(o, CKCID_PARAMETER)) return p->role == EngineParameterRole::Standalone;
    if (auto* b = As<EngineBehavior>(o, CKCID_BEHAVIOR)) {
        const CKObject* owner = c_->Find(b->owner);
        // Recursive, since the owner may itself be a behaviour: one unsaved owner anywhere up the
        // chain keeps everything beneath it out. The declaration is required because Behavior
        // reads its guid, name and version without a check.
        return owner && Saved(owner) && b->declaration;
    }
    if (EngineIsKindOf(o, CKCID_SCENE)) {
        // A level's own scene is part of its level.
        for (EngineObjectId id : c_->IdsByClass(CKCID_LEVEL))
            if (static_cast<const EngineLevel*>(c_->Find(id))->levelScene == o->GetID()) return false;
    }
    return true;
}

// Properties shared by objects, parameters and behaviours. Visibility is written just when it
// differs from visible, and an attribute whose type the manager can't supply is skipped.
void Writer::Common(const CKObject* o) {
    if (!o->IsVisible()) Prop("hidden");
    for (const auto& a : o->Attributes()) {
        EngineAttributeManager::Type t;
        if (!c_->attributes || !c_->attributes->Get(a.type, &t)) continue;
        std::string line = "attribute " + Quote(t.name);
        // The value is added when the attribute has a parameter of a plain kind. For object kinds
        // the line ends after the attribute's name.
        if (const EngineParameter* p = c_->FindAs<EngineParameter>(a.parameter, CKCID_PARAMETER))
            if (p->type->kind != EngineValueKind::Object && p->type->kind != EngineValueKind::ObjectArray)
                line += " " + Quote(EngineFormatValue(*p->type, p->value));
        Prop(line);
    }
}

void Writer::Image(const EngineImage& im) {
    // Starting from false for an empty image keeps pixels[0] from being read when there is none.
    bool uniform = !im.pixels.empty();
    for (uint32_t p : im.pixels) uniform = uniform && p == im.pixels[0];
    if (uniform) {
        // An image of one colour shrinks to a single line: a 2 by 2 image of 0xFF000000 becomes
        // "image 2 2 fill 0xFF000000" with no rows.
        Prop("image " + std::to_string(im.width) + " " + std::to_string(im.height) + " fill " + Hex(im.pixels[0]));
        return;
    }
    Prop("image " + std::to_string(im.width) + " " + std::to_string(im.height));
    // Pixels are stored row after row, so at width 4 the pixel x=1, y=2 is entry 2*4+1 = 9. The
    // vector must hold width times height entries. The index is computed in size_t so that the
    // product doesn't overflow int32_t.
    for (int32_t y = 0; y < im.height; ++y) {
        std::string row = "row";
        for (int32_t x = 0; x < im.width; ++x)
            row += " " + Hex(im.pixels[static_cast<size_t>(y) * static_cast<size_t>(im.width) + static_cast<size_t>(x)]);
        Prop(row);
    }
}

// Writes one object: its header line, then the common properties, then one block per class the
// object is a kind of. The blocks are independent tests and not alternatives, so a camera passes
// through the 3D entity block and then adds its own fields.
void Writer::Object(const CKObject* o) {
    const std::string& label = labels_[o->GetID()];
    const CK_CLASSID cid = o->GetClassID();
    // Writes a reference if its target has a label. Id 0 and objects left out of the output
    // produce no line.
    auto ref = [&](const char* key, EngineObjectId id) {
        if (const std::string* l = Label(id)) Prop(std::string(key) + " @" + *l);
    };
    if (auto* p = As<EngineParameter>(o, CKCID_PARAMETER)) {
        std::string line = "parameter @" + label + " " + Quote(o->Name()) + " " + Quote(p->type->name);
        const bool objectKind = p->type->kind == EngineValueKind::Object || p->type->kind == EngineValueKind::ObjectArray;
        // An object-valued parameter has no quoted value in its header. A single object follows as
        // an "object @..." property instead, and an object array is not written.
        if (!objectKind) line += " " + Quote(EngineFormatValue(*p->type, p->value));
        Line(line);
        Common(o);
        ref("source", p->source);
        if (p->type->kind == EngineValueKind::Object) ref("object", p->value.object);
        // Parameters stop here because the switch below would treat them as generic objects.
        return;
    }
    switch (cid) {
    case CKCID_LEVEL: Line("level @" + label + " " + Quote(o->Name())); break;
    case CKCID_SCENE: Line("scene @" + label + " " + Quote(o->Name())); break;
    case CKCID_MESH: Line("mesh @" + label + " " + Quote(o->Name())); break;
    case CKCID_TEXTURE: Line("texture @" + label + " " + Quote(o->Name())); break;
    case CKCID_GROUP: Line("group @" + label + " " + Quote(o->Name())); break;
    case CKCID_WAVESOUND: Line("wave-sound @" + label + " " + Quote(o->Name())); break;
    default: Line("object @" + label + " " + ObjectKind(cid) + " " + Quote(o->Name())); break;
    }
    Common(o);
    if (auto* l = As<EngineLevel>(o, CKCID_LEVEL)) ref("start-scene", l->startScene);
    if (auto* s = As<EngineScene>(o, CKCID_SCENE)) {
        // Members keep the order of the scene's list, and those without a label drop out. Inactive
        // behaviours follow as a separate list.
        for (EngineObjectId id : s->Members()) ref("member", id);
        for (EngineObjectId id : s->inactiveBehaviors) ref("inactive", id);
    }
    if (auto* g = As<EngineGroup>(o, CKCID_GROUP))
        for (EngineObjectId id : g->Members()) ref("member", id);
    if (auto* m = As<EngineMesh>(o, CKCID_MESH)) {
        // Vertices and faces are most of a large file: written straight into the output.
        for (const auto& v : m->Vertices()) {
            out_ += "  vertex";
            for (float f : {v.position.x, v.position.y, v.position.z, v.u, v.v}) AppendF(out_, f);
            out_ += '\n';
        }
        for (const auto& f : m->Faces()) {
            out_ += "  triangle";
            for (int32_t i : {f.a, f.b, f.c}) AppendI(out_, i);
            out_ += '\n';
        }
        // Defaults are left out here and in the blocks below, which keeps the text short. It also
        // means that changing a default in the engine changes what an existing file stands for.
        if (!(m->color == VxColor()))
            Prop("color " + F(m->color.r) + " " + F(m->color.g) + " " + F(m->color.b) + " " + F(m->color.a));
    }
    if (auto* t = As<EngineTexture>(o, CKCID_TEXTURE))
        for (const auto& im : t->slots) Image(im);
    if (auto* w = As<CKWaveSound>(o, CKCID_WAVESOUND)) Prop("length " + std::to_string(w->GetSoundLength()));
    if (auto* r = As<CKRenderObject>(o, CKCID_RENDEROBJECT))
        if (r->GetZOrder() != 0) Prop("z-order " + std::to_string(r->GetZOrder()));
    if (auto* e = As<CK3dEntity>(o, CKCID_3DENTITY)) {
        const VxVector& p = e->position;
        if (!(p == VxVector())) {
            out_ += "  position";
            for (float f : {p.x, p.y, p.z}) AppendF(out_, f);
            out_ += '\n';
        }
        // Unit axes in x, y, z order. The axes line appears when at least one of the three
        // differs, and then it carries all nine numbers.
        const VxVector id[3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        if (!(e->axes[0] == id[0] && e->axes[1] == id[1] && e->axes[2] == id[2])) {
            std::string line = "axes";
            for (const auto& a : e->axes) line += " " + F(a.x) + " " + F(a.y) + " " + F(a.z);
            Prop(line);
        }
        ref("parent", e->ParentId());
        ref("mesh", e->CurrentMeshId());
    }
    if (auto* cam = As<CKCamera>(o, CKCID_CAMERA)) {
        // The three camera values are written even at their defaults.
        Prop("fov " + F(cam->GetFov()));
        Prop("near " + F(cam->nearPlane));
        Prop("far " + F(cam->farPlane));
    }
    if (auto* ch = As<CKCharacter>(o, CKCID_CHARACTER))
        for (EngineObjectId id : ch->BodyParts()) ref("part", id);
    if (auto* s3 = As<EngineSprite3D>(o, CKCID_SPRITE3D)) {
        Prop("size " + F(s3->size.x) + " " + F(s3->size.y));
        ref("texture", s3->texture);
    }
    if (auto* e2 = As<CK2dEntity>(o, CKCID_2DENTITY)) {
        // One rectangle variable serves twice: it must be printed as the position before
        // GetSourceRect overwrites it.
        VxRect r;
        e2->GetRect(&r);
        Prop("rect " + F(r.left) + " " + F(r.top) + " " + F(r.right) + " " + F(r.bottom));
        if (e2->IsHomogeneousCoordinates()) Prop("homogeneous");
        ref("parent", e2->ParentId());
        e2->GetSourceRect(&r);
        // The full source rectangle 0 0 1 1 is the default and is omitted. Whether it is in use is
        // a separate flag, so a file can have "use-source" without a "source" line.
        if (!(r == VxRect{0, 0, 1, 1})) Prop("source " + F(r.left) + " " + F(r.top) + " " + F(r.right) + " " + F(r.bottom));
        if (e2->IsUsingSourceRect()) Prop("use-source");
        if (!(e2->color == VxColor()))
            Prop("color " + F(e2->color.r) + " " + F(e2->color.g) + " " + F(e2->color.b) + " " + F(e2->color.a));
        if (!e2->pickable) Prop("pickable 0");
        if (e2->clipToParent) Prop("clip-to-parent");
        if (e2->absoluteChildren) Prop("absolute-children");
        if (e2->background) Prop("background");
    }
    if (auto* sp = As<CKSprite>(o, CKCID_SPRITE))
        for (const auto& im : sp->slots) Image(im);
    if (auto* st = As<EngineSpriteText>(o, CKCID_SPRITETEXT)) {
        // A width of zero means there is no surface size to record.
        if (st->SurfaceWidth() > 0)
            Prop("surface " + std::to_string(st->SurfaceWidth()) + " " + std::to_string(st->SurfaceHeight()));
        Prop("text " + Quote(st->GetText()));
        Prop("text-color " + Hex(st->GetTextColor()));
        Prop("align " + std::to_string(st->GetAlign()));
        const auto& f = st->GetFont();
        Prop("font " + Quote(f.name) + " " + std::to_string(f.size) + " " + std::to_string(f.weight) + " " +
             (f.italic ? "1" : "0") + " " + std::to_string(f.underline));
    }
}

// Writes a behaviour as its differences from its declaration, plus its wiring. Saved has already
// ensured that the declaration exists and that the owner is saved too, so both labels in the
// header line are present.
void Writer::Behavior(const EngineBehavior* b) {
    const EngineDeclaration* d = b->declaration;
    Line("behavior @" + labels_[b->GetID()] + " " + Guid(d->guid) + " owner @" + labels_[b->owner]);
    if (b->Name() != d->name) Prop("name " + Quote(b->Name()));
    Common(b);
    // The target is held in a parameter, so the label looked up belongs to the object in that
    // parameter's value and not to the parameter itself.
    if (const EngineParameter* t = c_->FindAs<EngineParameter>(b->target, CKCID_PARAMETER))
        if (const std::string* l = Label(t->value.object)) Prop("target @" + *l);
    if (b->version != d->version) Prop("version " + std::to_string(b->version));
    // Without a prototype there is nothing to compare the flags with, so they are not written.
    if (d->prototype && b->flags != d->prototype->behaviorFlags) Prop("flags " + std::to_string(b->flags));
    // Each input is written in the first form that applies: a labelled source parameter, then a
    // named output of a labelled behaviour, then the input's own value. An input whose source
    // can't be named falls through to the value it holds itself.
    for (EngineObjectId id : b->inParameters) {
        const EngineParameter* p = c_->FindAs<EngineParameter>(id, CKCID_PARAMETER);
        if (!p) continue;
        const std::string pin = "in " + Quote(p->Name());
        if (const EngineParameter* src = c_->FindAs<EngineParameter>(p->source, CKCID_PARAMETER)) {
            if (const std::string* l = Label(src->GetID())) {
                Prop(pin + " source @" + *l);
                continue;
            }
            // Output parameters have no label of their own, so they are identified by their
            // behaviour's label and their name, as in: in "A" output @o4 "B".
            if (src->role == EngineParameterRole::Output)
                if (const std::string* l = Label(src->ownerBehavior)) {
                    Prop(pin + " output @" + *l + " " + Quote(src->Name()));
                    continue;
                }
        }
        if (p->type->kind == EngineValueKind::Object) {
            if (const std::string* l = Label(p->value.object)) Prop(pin + " object @" + *l);
        } else if (p->type->kind != EngineValueKind::ObjectArray) {
            Prop(pin + " " + Quote(EngineFormatValue(*p->type, p->value)));
        }
    }
    // Indexed because localIsSetting runs parallel to locals: entry i says whether local i is
    // written as "setting" or "local". Both vectors need the same length.
    for (size_t i = 0; i < b->locals.size(); ++i) {
        const EngineParameter* p = c_->FindAs<EngineParameter>(b->locals[i], CKCID_PARAMETER);
        if (!p || p->type->kind == EngineValueKind::Object || p->type->kind == EngineValueKind::ObjectArray) continue;
        Prop(std::string(b->localIsSetting[i] ? "setting " : "local ") + Quote(p->Name()) + " " +
             Quote(EngineFormatValue(*p->type, p->value)));
    }
    for (const auto& out : b->outputs)
        for (const auto& link : out.links) {
            const auto* other = c_->FindAs<EngineBehavior>(link.behavior, CKCID_BEHAVIOR);
            const std::string* l = Label(link.behavior);
            // Links are written by input name and not by number, so the other behaviour has to be
            // present, labelled and have that input.
            if (other && l && link.input < static_cast<int>(other->inputs.size()))
                Prop("link " + Quote(out.name) + " @" + *l + " " + Quote(other->inputs[static_cast<size_t>(link.input)].name));
        }
    // Start inputs are stored as indexes. One outside the current inputs is skipped.
    for (int32_t input : b->startInputs)
        if (input >= 0 && input < static_cast<int>(b->inputs.size())) Prop("start " + Quote(b->inputs[static_cast<size_t>(input)].name));
}

// Sections go out in a fixed order: version line, needs, attribute types, variables, objects,
// timeline. What later lines refer to by name or label is gathered first.
std::string Writer::Run() {
    Line("VMCOMP 1");
    for (const auto& n : c_->needs) Line("needs " + std::to_string(n.first) + " " + Guid(n.second));
    if (c_->attributes) {
        for (int32_t i = 0; i < c_->attributes->Count(); ++i) {
            EngineAttributeManager::Type t;
            c_->attributes->Get(i, &t);
            Line("attribute-type " + Quote(t.name) + (t.parameterType ? " " + Quote(t.parameterType->name) : ""));
        }
    }
    if (c_->variables) {
        // The lock covers just this loop, because the values are read in place while another
        // thread could be changing them.
        std::lock_guard<std::mutex> lock(c_->variables->mutex);
        for (const auto& v : c_->variables->values) Line("variable " + Quote(v.first) + " " + std::to_string(v.second));
    }
    std::vector<const CKObject*> saved;
    for (EngineObjectId id : c_->order) {
        // Destroyed objects leave a 0 in the order column, which is passed over.
        const CKObject* o = id ? c_->Find(id) : nullptr;
        if (o && Saved(o)) saved.push_back(o);
    }
    labels_.reserve(saved.size());
    // Labels count saved objects and not table slots: if slots 0, 3 and 7 are saved, they become
    // o1, o2 and o3. That is what makes the labels independent of earlier deletions.
    for (size_t i = 0; i < saved.size(); ++i) labels_[saved[i]->GetID()] = "o" + std::to_string(i + 1);
    for (const CKObject* o : saved) {
        if (auto* b = As<EngineBehavior>(o, CKCID_BEHAVIOR)) Behavior(b);
        else Object(o);
    }
    // The "timeline" heading waits for the first directive that is really written. If all of them
    // are dropped, no empty section appears.
    bool header = false;
    for (const auto& d : c_->timeline) {
        std::string line = "at " + (d.atFrame ? "frame " + std::to_string(d.frame) : D(d.ms) + "ms");
        if (d.once) line += " once";
        const std::string* l = Label(d.target);
        switch (d.kind) {
        case EngineTimelineDirective::SetAttribute:
            // This continue belongs to the loop and not to the switch, so a directive whose target
            // has no label is dropped whole, before the heading is written.
            if (!l) continue;
            line += " set-attribute @" + *l + " " + Quote(d.name) + (d.hasValue ? " " + Quote(d.value) : "");
            break;
        case EngineTimelineDirective::RemoveAttribute:
            if (!l) continue;
            line += " remove-attribute @" + *l + " " + Quote(d.name);
            break;
        case EngineTimelineDirective::Activate:
            if (!l) continue;
            line += " activate @" + *l + " " + Quote(d.name);
            break;
        case EngineTimelineDirective::SendMessage:
            if (!l) continue;
            line += " message @" + *l + " " + Quote(d.name);
            break;
        case EngineTimelineDirective::SetVariable: line += " variable " + Quote(d.name) + " " + d.value; break;
        case EngineTimelineDirective::Console: line += " console " + Quote(d.name); break;
        }
        if (!header) Line("timeline");
        header = true;
        Prop(line);
    }
    return out_;
}

}  // namespace

// The context must not be null here. EngineControlSaveComposition makes that check.
std::string Write(EngineContext* context) { return Writer(context).Run(); }

}  // namespace composition

// A null context gives an empty string, which can be told from an empty context, since that still
// yields the version line.
std::string EngineControlSaveComposition(EngineContext* context) {
    return context ? composition::Write(context) : std::string();
}
