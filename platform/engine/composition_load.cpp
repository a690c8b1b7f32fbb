// The composition loader: a validated model becomes objects of a context, first in a staging
// list (so nothing is half-made in the context), then adopted. Also the composition readers
// and EngineContextLoadFile / LoadFromMemory with their duplicate modes.
#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/engine/composition.h"
#include "platform/win32/file.h"
#include "platform/win32/handle.h"

namespace composition {
namespace {

// A checked model becomes objects in several passes: plain records first, then behaviours on their
// owners, then properties and references, then the level and its timeline. Finished objects wait
// in a staged load, outside the context's table. The file calls open a composition and later adopt
// its objects on the owning thread. The direct loads read, parse and build in one call, then
// either settle duplicates and publish at once, or queue the load for the owning thread. The
// queue, the load modes and the load counters are shared between threads under the context's queue
// mutex.
struct Builder {
    EngineContext* c;
    const Model& m;
    EngineStagedLoad* load;
    std::vector<CKObject*> objects;  // per record, null when left out
    // Owns the objects; `objects` and `byId` hold plain pointers into it. Those stay valid when
    // the vector grows, because the objects themselves do not move.
    std::vector<std::unique_ptr<CKObject>> made;
    int created = 0;

    // Null covers a reference of -1, an index past the records and a record that was left out, so
    // callers need a single test.
    CKObject* Obj(int record) const {
        return record >= 0 && static_cast<size_t>(record) < objects.size() ? objects[static_cast<size_t>(record)] : nullptr;
    }
    // Gives 0 where Obj gives null, which is how a reference to a left-out record ends up as
    // "none".
    EngineObjectId Id(int record) const {
        CKObject* o = Obj(record);
        return o ? o->GetID() : 0;
    }
    std::string Where(const Record& r) const {
        return r.labelSize ? "@" + std::string(m.Label(r)) : "line " + std::to_string(r.line);
    }
    // Counts one more object and tells whether the load may go on. With a limit of 3 the fourth
    // call returns false, and the messages print created - 1 because the refused object is already
    // counted. A negative limit switches the test off.
    bool Count() {
        ++created;
        const int limit = engine_internal::hooks().failLoadAfterObjects.load();
        return limit < 0 || created <= limit;
    }
    // Gives the object an attribute, looked up by name. A name nobody registered is registered
    // here without a parameter type, so the attribute is still added but carries no value.
    void Attribute(CKObject* o, const Prop& p) {
        if (!c->attributes) return;
        int32_t type = c->attributes->Find(p.texts[0]);
        if (type < 0) {
            c->Console("Attribute \"" + p.texts[0] + "\" has no attribute type; added without a value");
            type = c->attributes->Register(p.texts[0], nullptr);
        }
        EngineAttributeManager::Type t;
        c->attributes->Get(type, &t);
        // An object holds at most one attribute of a type. The first line wins, and returning here
        // comes before a parameter is made for the second.
        for (const auto& a : o->Attributes())
            if (a.type == type) return;
        EngineObjectId pid = 0;
        if (t.parameterType) {
            // The parameter that holds the value is owned by `made`; the attribute keeps just its
            // id. A value that does not parse is reported, and the attribute is added all the
            // same.
            EngineParameter* param =
                engine_internal::MakeParameter(c, t.parameterType, t.name, EngineParameterRole::Attribute, 0, made);
            if (p.texts.size() > 1 && !EngineParseValue(*t.parameterType, p.texts[1], &param->value))
                c->Console("Attribute \"" + t.name + "\": value \"" + p.texts[1] + "\" is not a " + t.parameterType->name);
            pid = param->GetID();
        }
        o->Attributes().push_back({type, pid});
    }
    // The index of a pin given by name or index, or -1.
    template <class Names>
    int Pin(const Prop& p, size_t slot, const Names& names) {
        // A number of 0 or more is an index, and a negative one means the pin is named in the text
        // of the same slot. With three pins, 2 is accepted and 3 gives -1. The bound is compared
        // as a double, so the cast sees only values that fit.
        const double idx = p.numbers[slot];
        if (idx >= 0) return idx < static_cast<double>(names.size()) ? static_cast<int>(idx) : -1;
        for (size_t i = 0; i < names.size(); ++i)
            if (names[i] == p.texts[slot]) return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> ParamNames(const std::vector<EngineObjectId>& ids) {
        std::vector<std::string> out;
        // An id that is not found gets an empty name instead of being skipped, so position i here
        // still matches position i in `ids`.
        for (EngineObjectId id : ids) out.push_back(Staged(id) ? Staged(id)->Name() : std::string());
        return out;
    }
    // Objects made so far by id (the index is filled lazily: `made` only grows).
    std::unordered_map<EngineObjectId, CKObject*> byId;
    size_t indexed = 0;
    CKObject* Staged(EngineObjectId id) {
        // Picks up where the last call stopped, so an object is indexed once however often this is
        // asked. It relies on `made` being appended to and not reordered while the builder works.
        for (; indexed < made.size(); ++indexed) byId.emplace(made[indexed]->GetID(), made[indexed].get());
        auto it = byId.find(id);
        return it == byId.end() ? nullptr : it->second;
    }
    void Behavior(const Record& r, EngineBehavior* b);
    void Props(const Record& r, CKObject* o);
};

// Applies the property lines of one behaviour. This runs once all behaviours are made, so a link
// or source can name a record further down the file. A line that does not fit the block is
// reported on the console and passed over; it does not fail the load.
void Builder::Behavior(const Record& r, EngineBehavior* b) {
    std::vector<std::string> ins, outs, inParams, outParams, locals;
    for (const auto& i : b->inputs) ins.push_back(i.name);
    for (const auto& o : b->outputs) outs.push_back(o.name);
    inParams = ParamNames(b->inParameters);
    locals = ParamNames(b->locals);
    // The cast is unchecked, so this must be given ids taken from the block's own parameter lists
    // or its target.
    auto param = [&](EngineObjectId id) { return static_cast<EngineParameter*>(Staged(id)); };
    auto warn = [&](const Prop& p, const std::string& what) {
        c->Console("Behavior " + Where(r) + " (line " + std::to_string(p.line) + "): " + what);
    };
    for (const Prop& p : m.Props(r)) {
        if (p.id == PropKey::Name) {
            b->SetName(p.texts[0].c_str());
        } else if (p.id == PropKey::Target) {
            // The target is itself a parameter, and its value becomes the object. A block made
            // without one gives null here and a warning.
            if (EngineParameter* t = param(b->target)) t->value.object = Id(p.refs[0]);
            else warn(p, "the block takes no target");
        } else if (p.id == PropKey::Version) {
            // The step through int64_t matters: converting a negative double straight to an
            // unsigned type is undefined, while this way -1 becomes 0xFFFFFFFF.
            b->version = static_cast<uint32_t>(static_cast<int64_t>(p.numbers[0]));
        } else if (p.id == PropKey::Flags) {
            b->flags = static_cast<uint32_t>(static_cast<int64_t>(p.numbers[0]));
        } else if (p.id == PropKey::In || p.id == PropKey::Setting || p.id == PropKey::Local) {
            // Settings and locals are looked up in the same list, `locals`; only "in" lines use
            // the input parameters.
            const bool in = p.id == PropKey::In;
            const int pin = Pin(p, 0, in ? inParams : locals);
            if (pin < 0) {
                warn(p, std::string("no ") + p.key + " pin \"" + p.texts[0] + "\"");
                continue;
            }
            EngineParameter* target = param(in ? b->inParameters[static_cast<size_t>(pin)] : b->locals[static_cast<size_t>(pin)]);
            // For "in" lines the second number tells where the value comes from: 0 is a literal
            // text, 1 another parameter, 2 an object, and anything else an output parameter of
            // another behaviour. Settings and locals take literals only.
            const int how = in ? static_cast<int>(p.numbers[1]) : 0;
            if (how == 0) {
                if (!EngineParseValue(*target->type, p.texts[1], &target->value))
                    warn(p, "value \"" + p.texts[1] + "\" is not a " + target->type->name);
            } else if (how == 1) {
                // This and the last form store a source id and leave the pin's own value alone;
                // the other two write the value itself.
                target->source = Id(p.refs[0]);
            } else if (how == 2) {
                // The pin must be of object kind and the object's class must be the pin's class or
                // derive from it. A left-out object is null and ends in the warning.
                CKObject* o = Obj(p.refs[0]);
                if (target->type->kind == EngineValueKind::Object && o && EngineIsKindOf(o, target->type->objectClass))
                    target->value.object = o->GetID();
                else
                    warn(p, "pin \"" + target->Name() + "\" cannot hold that object");
            } else {
                // Null when the record was left out or is no behaviour. `out` then stays -1, so
                // the else branch below that uses `other` is not reached.
                auto* other = As<EngineBehavior>(Obj(p.refs[0]), CKCID_BEHAVIOR);
                int out = -1;
                if (other) {
                    const auto names = ParamNames(other->outParameters);
                    for (size_t i = 0; i < names.size(); ++i)
                        if (names[i] == p.texts[1]) out = static_cast<int>(i);
                }
                if (out < 0) warn(p, "no output parameter \"" + p.texts[1] + "\" to read from");
                else target->source = other->outParameters[static_cast<size_t>(out)];
            }
        } else if (p.id == PropKey::Link) {
            // Slot 0 is an output of this behaviour and slot 1 an input of the other. The second
            // name is therefore looked up in the other block's inputs.
            const int out = Pin(p, 0, outs);
            auto* other = As<EngineBehavior>(Obj(p.refs[0]), CKCID_BEHAVIOR);
            int input = -1;
            if (other) {
                std::vector<std::string> otherIns;
                for (const auto& i : other->inputs) otherIns.push_back(i.name);
                input = Pin(p, 1, otherIns);
            }
            // `input` can be 0 or more only when `other` was found, which is what makes using
            // `other` in the else branch valid. The link stores the other behaviour's id and the
            // input's index.
            if (out < 0 || input < 0) warn(p, "link between pins that do not exist (or a left-out block)");
            else b->outputs[static_cast<size_t>(out)].links.push_back({other->GetID(), input});
        } else if (p.id == PropKey::Start) {
            // Stored as an index into the inputs, whether the line gave a name or a number.
            const int input = Pin(p, 0, ins);
            if (input < 0) warn(p, "no input \"" + p.texts[0] + "\"");
            else b->startInputs.push_back(input);
        } else if (p.id == PropKey::Attribute) {
            Attribute(b, p);
        } else if (p.id == PropKey::Hidden) {
            b->Show(CKHIDE);
        }
    }
}

// Applies the property lines of a record that is not a behaviour. The keyword alone picks the
// static_cast in many branches, so this depends on the model holding just those keywords that suit
// the record's kind. A keyword added to the parser needs its branch here under the right family.
void Builder::Props(const Record& r, CKObject* o) {
    // The object's kinds, found once per record rather than once per property.
    auto* const entity3d = As<CK3dEntity>(o, CKCID_3DENTITY);
    auto* const meshObject = As<EngineMesh>(o, CKCID_MESH);
    auto* const entity2d = As<CK2dEntity>(o, CKCID_2DENTITY);
    auto* const spriteText = As<EngineSpriteText>(o, CKCID_SPRITETEXT);
    auto* const parameter = As<EngineParameter>(o, CKCID_PARAMETER);
    // Vertices and faces are kept in the model's shared lists, not among the properties, so they
    // are copied in one go. A face leaves its line and column behind; they served the parser's
    // messages.
    if (meshObject && (r.vertexCount || r.faceCount)) {
        const auto vertices = m.Vertices(r);
        meshObject->Vertices().assign(vertices.begin(), vertices.end());
        auto& faces = meshObject->Faces();
        faces.reserve(r.faceCount);
        for (const MeshFace& f : m.Faces(r)) faces.push_back(f.face);
    }
    for (const Prop& p : m.Props(r)) {
        const auto& n = p.numbers;
        const PropKey k = p.id;
        if (k == PropKey::Hidden) o->Show(CKHIDE);
        else if (k == PropKey::Attribute) Attribute(o, p);
        else if (k == PropKey::StartScene) static_cast<EngineLevel*>(o)->startScene = Id(p.refs[0]);
        else if (k == PropKey::Member && r.kind == Kind::Scene) static_cast<EngineScene*>(o)->AddMember(Id(p.refs[0]));
        else if (k == PropKey::Member) static_cast<EngineGroup*>(o)->Members().push_back(Id(p.refs[0]));
        else if (k == PropKey::Inactive) {
            // A behaviour that was left out has id 0 and is not listed.
            if (EngineObjectId id = Id(p.refs[0])) static_cast<EngineScene*>(o)->inactiveBehaviors.push_back(id);
        } else if (k == PropKey::ZOrder) static_cast<CKRenderObject*>(o)->SetZOrder(static_cast<int32_t>(n[0]));
        else if (auto* e = entity3d) {
            // The nine numbers of "axes" go in three at a time, so axes[1] takes n[3], n[4] and
            // n[5]. The parent set below is still staged, so SetParent neither walks its chain nor
            // notifies the context.
            if (k == PropKey::Position) e->position = {float(n[0]), float(n[1]), float(n[2])};
            else if (k == PropKey::Axes)
                for (int i = 0; i < 3; ++i) e->axes[i] = {float(n[3 * i]), float(n[3 * i + 1]), float(n[3 * i + 2])};
            else if (k == PropKey::Parent) e->SetParent(static_cast<CK3dEntity*>(Obj(p.refs[0])));
            else if (k == PropKey::Mesh) e->SetCurrentMesh(static_cast<EngineMesh*>(Obj(p.refs[0])));
            else if (k == PropKey::Fov) static_cast<CKCamera*>(o)->SetFov(float(n[0]));
            else if (k == PropKey::Near) static_cast<CKCamera*>(o)->nearPlane = float(n[0]);
            else if (k == PropKey::Far) static_cast<CKCamera*>(o)->farPlane = float(n[0]);
            else if (k == PropKey::Part) static_cast<CKCharacter*>(o)->BodyParts().push_back(Id(p.refs[0]));
            else if (k == PropKey::Size) static_cast<EngineSprite3D*>(o)->size = {float(n[0]), float(n[1])};
            else if (k == PropKey::Texture) static_cast<EngineSprite3D*>(o)->texture = Id(p.refs[0]);
        } else if (auto* mesh = meshObject) {
            if (k == PropKey::Color) mesh->color = {float(n[0]), float(n[1]), float(n[2]), float(n[3])};
        } else if (auto* e2 = entity2d) {
            // "image" lines append to the sprite's slots, so slot order is line order. The text
            // keywords come last in this chain and apply to sprite texts alone, though these also
            // accept the sprite and 2D keywords above.
            if (k == PropKey::Rect) e2->SetRect({float(n[0]), float(n[1]), float(n[2]), float(n[3])});
            else if (k == PropKey::Homogeneous) e2->SetHomogeneousCoordinates(true);
            else if (k == PropKey::Parent) e2->SetParent(static_cast<CK2dEntity*>(Obj(p.refs[0])));
            else if (k == PropKey::Source) e2->SetSourceRect({float(n[0]), float(n[1]), float(n[2]), float(n[3])});
            else if (k == PropKey::UseSource) e2->UseSourceRect(true);
            else if (k == PropKey::Color) e2->color = {float(n[0]), float(n[1]), float(n[2]), float(n[3])};
            else if (k == PropKey::Pickable) e2->pickable = n[0] != 0;
            else if (k == PropKey::ClipToParent) e2->clipToParent = true;
            else if (k == PropKey::AbsoluteChildren) e2->absoluteChildren = true;
            else if (k == PropKey::Background) e2->background = true;
            else if (k == PropKey::Image) static_cast<CKSprite*>(o)->slots.push_back(*p.image);
            else if (auto* t = spriteText) {
                if (k == PropKey::Text) t->SetText(p.texts[0].c_str());
                else if (k == PropKey::TextColor) t->SetTextColor(static_cast<uint32_t>(static_cast<int64_t>(n[0])));
                else if (k == PropKey::Align) t->SetAlign(static_cast<int32_t>(n[0]));
                else if (k == PropKey::Font)
                    t->SetFont(p.texts[0].c_str(), int32_t(n[0]), int32_t(n[1]), n[2] != 0, int32_t(n[3]));
                else if (k == PropKey::Surface && !t->CreateSurface(float(n[0]), float(n[1]), 32))
                    c->Console("Sprite text " + Where(r) + ": surface size refused");
            }
        } else if (k == PropKey::Image) {
            // The image is copied, not moved: the model is const and an open file can be loaded
            // again from it.
            static_cast<EngineTexture*>(o)->slots.push_back(*p.image);
        } else if (k == PropKey::Length) {
            static_cast<CKWaveSound*>(o)->SetSoundLength(static_cast<int32_t>(n[0]));
        } else if (auto* param = parameter) {
            if (k == PropKey::Source) param->source = Id(p.refs[0]);
            else if (k == PropKey::Object) {
                CKObject* target = Obj(p.refs[0]);
                // EngineIsKindOf is false for null, so GetID() below is reached only with an
                // object that exists and suits the parameter's type.
                if (param->type->kind == EngineValueKind::Object && EngineIsKindOf(target, param->type->objectClass))
                    param->value.object = target->GetID();
                else
                    c->Console("Parameter " + Where(r) + ": cannot hold that object");
            }
        }
    }
}

}  // namespace

// The order of the passes matters: references need ids, behaviours need their owners, and
// properties need both. A false return leaves `load` untouched, because it is first written after
// the last point of failure, and the builder frees what it had made.
bool Instantiate(EngineContext* c, const Model& m, EngineStagedLoad* load, std::vector<EngineObjectId>* ids,
                 std::string* error) {
    // Filled by position, so these values must follow the order of the Builder's fields.
    Builder b{c, m, load, {}, {}, 0, {}, 0};
    // Starting with null everywhere means a record that is skipped later already reads as left
    // out.
    b.objects.assign(m.records.size(), nullptr);
    // One extra place for the level's own scene. Blocks add parameters beyond this, so it is a
    // starting size and no limit.
    b.made.reserve(m.records.size() + 1);
    if (c->attributes)
        for (const auto& a : m.attributeTypes) c->attributes->Register(a.name, a.type);
    if (c->variables) {
        // The variables have a mutex of their own, held for the whole batch. A variable that
        // already has a value is overwritten.
        std::lock_guard<std::mutex> lock(c->variables->mutex);
        for (const auto& v : m.variables) c->variables->values[v.first] = v.second;
    }
    // Objects first (references between them need ids), behaviours after their owners exist.
    for (size_t i = 0; i < m.records.size(); ++i) {
        const Record& r = m.records[i];
        if (r.kind == Kind::Behavior) continue;
        // Counted before the object is made, so a load stopped at 3 has made three records'
        // objects and not a fourth.
        if (!b.Count()) {
            *error = "load stopped by a test hook after " + std::to_string(b.created - 1) + " objects";
            return false;
        }
        std::unique_ptr<CKObject> o = EngineContext::NewObject(c, r.cid);
        o->SetName(r.name.c_str());
        // The type must be set before the value means anything. The default goes in first and the
        // record's literal, if it has one, is parsed over it.
        if (auto* p = As<EngineParameter>(o.get(), CKCID_PARAMETER)) {
            p->type = r.type;
            p->value = EngineDefaultValue(*r.type);
            if (r.hasValue) EngineParseValue(*r.type, r.value, &p->value);
        }
        b.objects[i] = o.get();
        b.made.push_back(std::move(o));
        if (r.kind == Kind::Level) {
            // Each level gets a scene that no record describes. `objects` therefore does not know
            // it, and it is reached later through the id kept in levelScene. It is not counted for
            // the test hook.
            std::unique_ptr<CKObject> s = EngineContext::NewObject(c, CKCID_SCENE);
            s->SetName((r.name + " Level Scene").c_str());
            static_cast<EngineLevel*>(b.objects[i])->levelScene = s->GetID();
            b.made.push_back(std::move(s));
        }
    }
    for (size_t i = 0; i < m.records.size(); ++i) {
        const Record& r = m.records[i];
        if (r.kind != Kind::Behavior) continue;
        // A behaviour is an instance of a registered block. An unknown block costs this one
        // behaviour, and references to it then resolve to 0 or a warning, while the rest of the
        // load goes on.
        EngineDeclaration* d = engine_internal::FindBlock(c, r.block);
        char guid[40];
        std::snprintf(guid, sizeof guid, "0x%08X,0x%08X", r.block.d1, r.block.d2);
        if (!d) {
            c->Console("Behavior " + b.Where(r) + ": block " + guid + " is not registered; left out");
            continue;
        }
        // Null when the owner was itself left out. This behaviour then goes too, as it would have
        // nothing to be attached to.
        CKObject* owner = b.Obj(r.owner);
        if (!owner) {
            c->Console("Behavior " + b.Where(r) + ": its owner is left out; left out");
            continue;
        }
        CKERROR result = 0;
        // MakeBehavior appends the objects of the block to `made`, so the growth tells how many
        // there were.
        const size_t before = b.made.size();
        EngineBehavior* beh = c->MakeBehavior(d, owner->GetID(), b.made, &result);
        if (!beh) {
            c->Console("Behavior " + b.Where(r) + ": block " + guid + " could not be made (" + std::to_string(result) +
                       "); left out");
            continue;
        }
        // If the block added 5 objects, 4 are counted here and the fifth by Count() just below.
        // The behaviour's parameters thus use up the hook's limit, unlike a level's scene.
        b.created += static_cast<int>(b.made.size() - before) - 1;
        if (!b.Count()) {
            *error = "load stopped by a test hook after " + std::to_string(b.created - 1) + " objects";
            return false;
        }
        // A labelled behaviour starts with the block's name. A "name" line in the next pass
        // replaces it.
        if (r.labelSize) beh->SetName(d->name.c_str());
        // Behaviours are attached in file order.
        owner->Behaviors().push_back(beh->GetID());
        b.objects[i] = beh;
    }
    // Only now are properties applied, so they may refer forwards as well as backwards in the
    // file.
    for (size_t i = 0; i < m.records.size(); ++i) {
        CKObject* o = b.objects[i];
        if (!o) continue;
        if (auto* beh = As<EngineBehavior>(o, CKCID_BEHAVIOR)) b.Behavior(m.records[i], beh);
        else b.Props(m.records[i], o);
    }
    // Scene records are listed in the level. The other scene objects, such as entities, meshes and
    // sounds, become members of the level's own scene. Parameters and behaviours are left out by
    // the class test, as they derive from Object directly.
    if (m.level >= 0) {
        auto* level = static_cast<EngineLevel*>(b.objects[static_cast<size_t>(m.level)]);
        auto* levelScene = static_cast<EngineScene*>(b.Staged(level->levelScene));
        for (size_t i = 0; i < m.records.size(); ++i) {
            CKObject* o = b.objects[i];
            if (!o) continue;
            if (m.records[i].kind == Kind::Scene) level->scenes.push_back(o->GetID());
            else if (EngineIsKindOf(o, CKCID_SCENEOBJECT) && m.records[i].kind != Kind::Level) levelScene->AddMember(o->GetID());
        }
        load->level = level->GetID();
    }
    for (const Directive& d : m.timeline) {
        EngineTimelineDirective t;
        t.kind = d.kind;
        t.atFrame = d.atFrame;
        // One number serves as both frame and milliseconds, and atFrame tells which applies. The
        // frame drops any fraction, so 12.5 gives frame 12 and 12.5 ms.
        t.frame = static_cast<int64_t>(d.at);
        t.ms = d.at;
        t.once = d.once;
        // A directive without a target carries -1 and gets id 0.
        t.target = b.Id(d.target);
        t.name = d.name;
        t.value = d.value;
        t.hasValue = d.hasValue;
        load->timeline.push_back(std::move(t));
    }
    if (ids) {
        // Goes by record, so the level's own scene and the parameters made for blocks and
        // attributes do not appear in `ids`, and neither do left-out records.
        for (size_t i = 0; i < m.records.size(); ++i)
            if (b.objects[i] && m.records[i].kind != Kind::Parameter) ids->push_back(b.objects[i]->GetID());
    }
    // Moved last, since the steps above still use `made` through the builder's lookups.
    load->objects = std::move(b.made);
    return true;
}

}  // namespace composition

// ---- readers ------------------------------------------------------------------------------------

namespace {

// Reads a whole host file through the platform's file calls. Refuses files over the limit
// before reading them.
CKERROR ReadHostFile(const char* path, std::string* out) {
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return ENGINE_ERR_FILE_NOT_FOUND;
    DWORD high = 0;
    // The size comes in two halves: high 1 and low 0 would be 4 GiB. When GetFileSize fails, its
    // low half is 0xFFFFFFFF, which is over the limit as well and so is refused below.
    const DWORD low = GetFileSize(h, &high);
    const uint64_t size = static_cast<uint64_t>(high) << 32 | low;
    if (size > composition::kMaxFileBytes) {
        CloseHandle(h);
        return ENGINE_ERR_OVER_LIMIT;
    }
    out->resize(static_cast<size_t>(size));
    size_t done = 0;
    // Reads at most 1 MiB at a time, so a file of 2.5 MiB takes three calls or more. A successful
    // read of 0 bytes means the file ended early; treating it as an error prevents an endless loop
    // and a buffer with an unread tail.
    while (done < out->size()) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(out->size() - done, 1u << 20));
        if (!ReadFile(h, out->data() + done, want, &got, nullptr) || got == 0) {
            CloseHandle(h);
            return ENGINE_ERR_READ;
        }
        done += got;
    }
    CloseHandle(h);
    return ENGINE_OK;
}

// Parses the bytes into `f` and works out which plug-ins it needs. `open` is cleared first and set
// again only after a good parse, so a failed open cannot be followed by a load.
CKERROR OpenBytes(EngineFile* f, const char* data, size_t size) {
    f->open = false;
    f->needs.clear();
    CKERROR code = ENGINE_OK;
    if (!composition::Parse(data, size, &f->model, &f->lastError, &code)) return code;
    // Needed plug-ins by category in type order; a bit per GUID the engine has.
    for (int32_t cat = ENGINE_PLUGIN_RENDER; cat <= ENGINE_PLUGIN_BEHAVIOR; ++cat) {
        EnginePluginNeeds n;
        n.category = cat;
        for (const auto& need : f->model.needs)
            if (need.first == cat) n.guids.push_back(need.second);
        // A category the composition does not need gets no entry.
        if (n.guids.empty()) continue;
        // One bit per GUID in 32-bit words, rounded up: 33 GUIDs take 2 words, and number 32 is
        // bit 0 of the second.
        n.present.assign((n.guids.size() + 31) / 32, 0);
        for (size_t i = 0; i < n.guids.size(); ++i)
            if (engine_internal::HasPlugin(cat, n.guids[i])) n.present[i / 32] |= 1u << (i % 32);
        f->needs.push_back(std::move(n));
    }
    // Set before the plug-in check, so a file reported with ENGINE_ERR_PLUGINS_MISSING is open all
    // the same and can be loaded.
    f->open = true;
    for (const auto& n : f->needs)
        for (size_t i = 0; i < n.guids.size(); ++i)
            if (!(n.present[i / 32] >> (i % 32) & 1u)) return ENGINE_ERR_PLUGINS_MISSING;
    return ENGINE_OK;
}

// Handles objects of `load` whose name and class an object of the context already has.
void ResolveDuplicates(EngineContext* c, EngineStagedLoad* load, const int modes[4], std::vector<EngineObjectId>* ids);

}  // namespace

// The caller owns the file and gives it back through EngineContextDeleteFile. Null when there is
// no context.
EngineFile* EngineContextCreateFile(EngineContext* c) { return c ? new EngineFile(c) : nullptr; }

void EngineContextDeleteFile(EngineContext*, EngineFile* f) { delete f; }

// Whatever the file held open is closed first, even when the arguments turn out to be bad. The
// error texts keep the "line:column: cause" form of the parser.
CKERROR FileOpenMemory(EngineFile* f, const void* data, uint32_t size, uint32_t) {
    if (!f) return ENGINE_ERR_INVALID_ARGUMENT;
    f->open = false;
    if (!data || size == 0) {
        f->lastError = "1:1: no bytes given";
        return ENGINE_ERR_INVALID_ARGUMENT;
    }
    return OpenBytes(f, static_cast<const char*>(data), size);
}

// A read failure is turned into a text in the parser's form, while the return value keeps the
// precise code.
CKERROR FileOpenFile(EngineFile* f, const char* path, uint32_t) {
    if (!f) return ENGINE_ERR_INVALID_ARGUMENT;
    f->open = false;
    if (!path || !*path) {
        f->lastError = "1:1: no path given";
        return ENGINE_ERR_INVALID_ARGUMENT;
    }
    std::string bytes;
    const CKERROR r = ReadHostFile(path, &bytes);
    if (r != ENGINE_OK) {
        f->lastError = r == ENGINE_ERR_FILE_NOT_FOUND ? "1:1: file not found"
                       : r == ENGINE_ERR_OVER_LIMIT  ? "1:1: file larger than 256 MiB"
                                                     : "1:1: read error";
        return r;
    }
    return OpenBytes(f, bytes.data(), bytes.size());
}

// Lists all the categories the composition needs, including those fully present; the bits in
// `present` tell which GUIDs the engine has. The reference is to the file's own list, which the
// next open rewrites.
const std::vector<EnginePluginNeeds>& FileGetMissingPlugins(EngineFile* f) {
    static const std::vector<EnginePluginNeeds> none;
    return f ? f->needs : none;
}

const std::string& EngineControlFileLastError(EngineFile* f) {
    static const std::string none;
    return f ? f->lastError : none;
}

// Loads an opened composition on the owning thread, with no duplicate handling: objects are added
// even when their names are taken. The file stays open, so calling this again makes a second set.
// Blocks get their loaded message last, when all objects are in the context and the level is
// current.
CKERROR FileLoadData(EngineFile* f, EngineObjectArray* array) {
    if (!f) return ENGINE_ERR_INVALID_ARGUMENT;
    if (!f->open) return ENGINE_ERR_NO_FILE_OPEN;
    EngineContext* c = f->context;
    if (!c->OnOwnerThread()) return ENGINE_ERR_WRONG_THREAD;
    EngineStagedLoad load;
    std::vector<EngineObjectId> ids;
    if (!composition::Instantiate(c, f->model, &load, &ids, &f->lastError)) return ENGINE_ERR_BAD_COMPOSITION;
    std::vector<EngineBehavior*> behaviors;
    // The behaviours are noted before adoption, which moves the owning pointers out of
    // load.objects and leaves nulls there.
    for (auto& o : load.objects)
        if (auto* b = composition::As<EngineBehavior>(o.get(), CKCID_BEHAVIOR)) behaviors.push_back(b);
    c->Reserve(load.objects.size());
    for (auto& o : load.objects) c->Adopt(std::move(o));
    if (array) array->ids.insert(array->ids.end(), ids.begin(), ids.end());
    // The context collects the needs of its loads, each category and GUID pair once.
    for (const auto& n : f->model.needs)
        if (std::find(c->needs.begin(), c->needs.end(), n) == c->needs.end()) c->needs.push_back(n);
    // The level and the timeline go together: a composition without a level leaves the context's
    // current timeline as it is.
    if (load.level) {
        c->MakeLevelCurrent(c->FindAs<EngineLevel>(load.level, CKCID_LEVEL));
        c->timeline = std::move(load.timeline);
    }
    for (EngineBehavior* b : behaviors)
        if (c->Find(b->GetID())) c->SendCallback(b, ENGINE_MSG_LOADED);
    return ENGINE_OK;
}

// ---- loads into an array ------------------------------------------------------------------------

namespace {

// A staged entity whose parent the pass replaced by an existing entity takes that one as its
// parent (owning thread: the existing parent's chain is in the table); when that chain would be
// too deep the entity keeps no parent rather than a parent that is never made.
template <class Entity>
void ReparentOnto(EngineContext* c, Entity* e, EngineObjectId existing, CK_CLASSID cid) {
    // A refused SetParent keeps the old id, which here belongs to an object about to be dropped.
    // Passing null afterwards clears it and cannot be refused.
    if (!e->SetParent(c->FindAs<Entity>(existing, cid))) {
        c->Console("Load: \"" + e->Name() + "\" keeps no parent: the existing one's chain is too deep");
        e->SetParent(nullptr);
    }
}

// Points staged objects at the existing ones that replace their dropped companions. Ids that are
// not in `to`, including 0, stay as they are.
void Remap(EngineContext* c, EngineStagedLoad* load, const std::map<EngineObjectId, EngineObjectId>& to) {
    auto map = [&](EngineObjectId& id) {
        auto it = to.find(id);
        if (it != to.end()) id = it->second;
    };
    for (auto& o : load->objects) {
        CKObject* x = o.get();
        // These tests are separate and not a chain of else, because an object can match several: a
        // character is a 3D entity and also has body parts to map.
        if (auto* e = dynamic_cast<CK3dEntity*>(x)) {
            // Works on the id, not on GetCurrentMesh(), because that looks in the context's table
            // and a staged mesh is not there yet.
            EngineObjectId mesh = e->CurrentMeshId();
            map(mesh);
            e->SetCurrentMeshId(mesh);
            if (auto it = to.find(e->ParentId()); it != to.end()) ReparentOnto(c, e, it->second, CKCID_3DENTITY);
        }
        if (auto* e2 = dynamic_cast<CK2dEntity*>(x))
            if (auto it = to.find(e2->ParentId()); it != to.end()) ReparentOnto(c, e2, it->second, CKCID_2DENTITY);
        if (auto* s = dynamic_cast<EngineSprite3D*>(x)) map(s->texture);
        if (auto* g = dynamic_cast<EngineGroup*>(x))
            for (auto& id : g->Members()) map(id);
        if (auto* ch = dynamic_cast<CKCharacter*>(x))
            for (auto& id : ch->BodyParts()) map(id);
        if (auto* p = dynamic_cast<EngineParameter*>(x)) map(p->value.object);
        if (auto* b = dynamic_cast<EngineBehavior*>(x)) map(b->owner);
        if (auto* sc = dynamic_cast<EngineScene*>(x)) {
            // A copy, since the loop changes the list it would be walking. A replaced member moves
            // to the end, and AddMember ignores it if the existing object is in the scene already.
            std::vector<EngineObjectId> members = sc->Members();
            for (EngineObjectId id : members) {
                auto it = to.find(id);
                if (it != to.end()) {
                    sc->RemoveMember(id);
                    sc->AddMember(it->second);
                }
            }
        }
    }
}

// The duplicate mode of a class: -1 for classes the pass leaves alone (parameters, levels,
// scenes), else the mode of its family.
int DuplicateMode(CK_CLASSID cid, const int modes[4]) {
    if (EngineClassIsDerivedFrom(cid, CKCID_PARAMETER) || EngineClassIsDerivedFrom(cid, CKCID_LEVEL) ||
        EngineClassIsDerivedFrom(cid, CKCID_SCENE))
        return -1;
    // Slot 1 is for behaviours, 2 for meshes, 3 for textures and 0 for the remaining classes, so a
    // sound or a 3D entity follows modes[0].
    return EngineClassIsDerivedFrom(cid, CKCID_BEHAVIOR)  ? modes[1]
           : EngineClassIsDerivedFrom(cid, CKCID_MESH)    ? modes[2]
           : EngineClassIsDerivedFrom(cid, CKCID_TEXTURE) ? modes[3]
                                                          : modes[0];
}

// The existing objects of one class by name, each name with its ids in table order, made the
// first time a staged object of that class asks. A destruction by the pass drops them all, as
// it changes what the table holds.
class ExistingNames {
public:
    explicit ExistingNames(EngineContext* c) : c_(c) {}
    // The first existing object of `cid` named `name`, as a scan of the class in table order finds it.
    CKObject* First(CK_CLASSID cid, const std::string& name) {
        auto cls = byClass_.find(cid);
        if (cls == byClass_.end()) {
            // The class is entered even when it has no objects, so later questions about it do not
            // scan the table again.
            cls = byClass_.emplace(cid, std::unordered_map<std::string, std::vector<EngineObjectId>>()).first;
            for (EngineObjectId id : c_->IdsByClass(cid))
                if (CKObject* e = c_->Find(id)) cls->second[e->Name()].push_back(id);
        }
        auto named = cls->second.find(name);
        if (named == cls->second.end()) return nullptr;
        // The lists hold ids that may be out of date, so each candidate is looked up again and its
        // present name compared before it is returned.
        for (EngineObjectId id : named->second) {
            CKObject* e = c_->Find(id);
            if (e && e->Name() == name) return e;
        }
        return nullptr;
    }
    void Forget() { byClass_.clear(); }

private:
    EngineContext* c_;
    std::unordered_map<CK_CLASSID, std::unordered_map<std::string, std::vector<EngineObjectId>>> byClass_;
};

// The modes are: 0 or less keeps both objects, 1 destroys the existing one, 2 renames the staged
// one, and 3 drops the staged one in favour of the existing one. It changes the context's table,
// so it belongs on the owning thread. Mode 3 only takes notes in the loop; the list is changed
// afterwards.
void ResolveDuplicates(EngineContext* c, EngineStagedLoad* load, const int modes[4], std::vector<EngineObjectId>* ids) {
    std::map<EngineObjectId, EngineObjectId> reuse;
    std::set<EngineObjectId> dropped;
    // Modes by class, worked out once for every known class.
    int modeOf[CKCID_MAXCLASSID];
    // The class tests run once per class here instead of once per object below, which counts for
    // loads with many thousands of objects.
    for (int k = 0; k < CKCID_MAXCLASSID; ++k) modeOf[k] = DuplicateMode(static_cast<CK_CLASSID>(k), modes);
    ExistingNames existing(c);
    // Classes from the load's columns when it has them: an object whose class the pass leaves
    // alone is not touched at all.
    const bool columns = load->prepared && load->columns.classes.size() == load->objects.size();
    for (size_t i = 0; i < load->objects.size(); ++i) {
        auto& o = load->objects[i];
        const CK_CLASSID cid = columns ? load->columns.classes[i] : o->GetClassID();
        // A class id outside the table cannot index modeOf. It is worked out directly and,
        // matching no family, gets modes[0].
        const int mode = cid >= 0 && cid < CKCID_MAXCLASSID ? modeOf[cid] : DuplicateMode(cid, modes);
        if (mode <= 0) continue;
        CKObject* same = existing.First(cid, o->Name());
        if (!same) continue;
        if (mode == 1) {
            c->Destroy(same);
            existing.Forget();
        } else if (mode == 2) {
            // Tries numbers from 2 upwards until the context has no object of this class and name.
            // With "Ball" and "Ball (2)" present, a staged "Ball" becomes "Ball (3)".
            for (int n = 2;; ++n) {
                const std::string name = o->Name() + " (" + std::to_string(n) + ")";
                if (!existing.First(cid, name)) {
                    o->SetName(name.c_str());
                    break;
                }
            }
        } else if (mode == 3) {
            // The staged object stays in the list for now, as the loop is still counting through
            // it by index.
            reuse[o->GetID()] = same->GetID();
            dropped.insert(o->GetID());
        }
    }
    // Modes 1 and 2 leave the staged list complete, so there is nothing to remap or remove.
    if (reuse.empty()) return;
    Remap(c, load, reuse);
    load->prepared = false;  // objects leave the load: its columns no longer match
    auto& objs = load->objects;
    objs.erase(std::remove_if(objs.begin(), objs.end(), [&](const std::unique_ptr<CKObject>& o) { return dropped.count(o->GetID()) != 0; }),
               objs.end());
    // Dropped ids are taken out and not swapped for the existing ones, so the caller's list names
    // just the objects this load brought in.
    if (ids) ids->erase(std::remove_if(ids->begin(), ids->end(), [&](EngineObjectId id) { return dropped.count(id) != 0; }), ids->end());
}

// The shared path of both direct loads: parse, build, then publish. On the owning thread this is
// done before it returns; on another thread the load is queued. Missing plug-ins are no reason to
// stop, since blocks that are not registered are left out one by one.
CKERROR LoadInto(EngineContext* c, const char* data, size_t size, EngineObjectArray* array, uint32_t flags) {
    EngineFile f(c);
    const CKERROR r = OpenBytes(&f, data, size);
    if (r != ENGINE_OK && r != ENGINE_ERR_PLUGINS_MISSING) return r;
    if (r == ENGINE_ERR_PLUGINS_MISSING) {
        // Reported, but the load goes on.
        c->Console("Load: the composition needs plug-ins the engine lacks");
    }
    int modes[4];
    const bool ahead = !c->OnOwnerThread();
    const size_t records = f.model.records.size();
    {
        // The modes are copied under the lock, so a change made during a long load does not affect
        // it. A load on another thread also announces its record count here, so the owning thread
        // can make room in advance.
        std::lock_guard<std::mutex> lock(c->queueMutex);
        std::copy(c->loadModes, c->loadModes + 4, modes);
        if (ahead) c->reserveAhead += records;
    }
    EngineStagedLoad load;
    std::vector<EngineObjectId> ids;
    std::string error;
    if (!composition::Instantiate(c, f.model, &load, &ids, &error)) {
        // Nothing will be published: take back the room asked for it (unless the owning thread
        // has already taken it, which only grows the table a little early).
        if (ahead) {
            std::lock_guard<std::mutex> lock(c->queueMutex);
            // The min keeps the unsigned count from wrapping. If 100 places were asked for and the
            // owning thread has already reset the count to 0, this subtracts 0.
            c->reserveAhead -= std::min(c->reserveAhead, records);
        }
        return ENGINE_ERR_BAD_COMPOSITION;
    }
    // The load flags stay on every object made, as the copy flags do on copies.
    for (auto& o : load.objects) o->ModifyObjectFlags(flags, 0);
    if (c->OnOwnerThread()) {
        // Duplicates are settled before publishing, while the staged objects are not yet in the
        // table and cannot be found as their own duplicates.
        ResolveDuplicates(c, &load, modes, &ids);
        load.timeline.clear();  // loaded objects bring no timeline: the current level keeps its own
        c->Publish(load);
    } else {
        // The owning thread publishes it at the start of its next Process; duplicates are
        // resolved then, so ids of objects it replaces by existing ones go stale in the array.
        load.timeline.clear();
        // The modes travel with the load, since duplicates are resolved later through
        // ResolveStagedDuplicates.
        std::copy(modes, modes + 4, load.modes);
        // What publishing needs of the objects is read here, on this thread, while the owning
        // thread goes on with its frames.
        load.Prepare();
        // Taken after Prepare(), so the owning thread is kept waiting just for the move into the
        // queue.
        std::lock_guard<std::mutex> lock(c->queueMutex);
        c->staged.push_back(std::move(load));
    }
    // In the queued case the ids are handed out before the objects are in the table, so looking
    // them up finds nothing until the owning thread has published the load.
    if (array) array->ids.insert(array->ids.end(), ids.begin(), ids.end());
    return ENGINE_OK;
}

// Counts a load running on another thread, and waits at its start while loads are held.
class LoadScope {
public:
    // Both direct loads open a scope, whichever thread they are on. The load is counted before the
    // possible wait, so a held load already shows as running, and the queue mutex is released
    // first so that waiting here does not block its other users.
    explicit LoadScope(EngineContext* c) : c_(c) {
        {
            std::lock_guard<std::mutex> lock(c_->queueMutex);
            ++c_->loadsRunning;
        }
        auto& h = engine_internal::hooks();
        std::unique_lock<std::mutex> lock(h.holdMutex);
        if (h.holdLoads) {
            ++h.heldLoads;
            // The wait gives up the hold mutex and checks the flag again on each wake, so a
            // spurious wake does not let the load through. heldLoads is changed under that same
            // mutex.
            h.holdCv.wait(lock, [&] { return !h.holdLoads; });
            --h.heldLoads;
        }
    }
    // Runs on every way out of a load, including errors. The count drops under the mutex, so a
    // thread that tests it there before waiting on loadsDone cannot miss the change.
    ~LoadScope() {
        {
            std::lock_guard<std::mutex> lock(c_->queueMutex);
            --c_->loadsRunning;
        }
        c_->loadsDone.notify_all();
    }

private:
    EngineContext* c_;
};

}  // namespace

CKERROR EngineContextLoadFile(EngineContext* c, const char* path, EngineObjectArray* array, uint32_t flags) {
    if (!c || !path || !*path) return ENGINE_ERR_INVALID_ARGUMENT;
    // Opened before the file is read, so the reading counts as part of the load. It is destroyed
    // after LoadInto has returned, by which time a queued load is already in `staged`.
    LoadScope scope(c);
    std::string bytes;
    const CKERROR r = ReadHostFile(path, &bytes);
    if (r != ENGINE_OK) return r;
    return LoadInto(c, bytes.data(), bytes.size(), array, flags);
}

// Size 0 is refused here as an invalid argument and does not reach the parser.
CKERROR EngineContextLoadFromMemory(EngineContext* c, uint32_t size, const void* data, EngineObjectArray* array, uint32_t flags) {
    if (!c || !data || size == 0) return ENGINE_ERR_INVALID_ARGUMENT;
    LoadScope scope(c);
    return LoadInto(c, static_cast<const char*>(data), size, array, flags);
}

void engine_internal::ResolveStagedDuplicates(EngineContext* c, EngineStagedLoad& load) {
    // Uses the modes saved when the load was made, not the context's present ones. No id list is
    // passed, as the caller's array was filled when the load was queued.
    ResolveDuplicates(c, &load, load.modes, nullptr);
}
