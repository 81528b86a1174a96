// Layer filters and the values a layer keeps by key, as the glass's backdrop uses them.
#include "platform/model/model_objects.h"
#include "platform/model/services.h"

#include <cinttypes>
#include <cstdio>
#include <sstream>

namespace kv::model {

// SetLayerFilters looks up "NSArray" by name, so this has to run before filters are first set.
void InstallFilterClasses(World& world) {
    world.DefineBuiltinClass("NSArray", "NSObject");
    auto* filter = world.DefineBuiltinClass("CAFilter", "NSObject");
    // The getter captures the bare pointer, not a copy of the text, so `k` must outlive the
    // method. String literals do.
    auto value = [](const char* k) {
        return MakeImp(
            [k](Object& self, MsgArgs) -> MsgValue { return As<ModelFilter>(self).Value(k); });
    };
    filter->AddMethod("name", value("name"), "@16@0:8");
    filter->AddMethod("type", value("type"), "@16@0:8");
    filter->AddMethod("inputKeys", MakeImp([](Object&, MsgArgs) -> MsgValue { return {}; }),
                      "@16@0:8");
}

}  // namespace kv::model

namespace kv::platform {

using model::World;

std::string Describe(const MsgValue& value) {
    struct Visitor {
        std::string operator()(std::monostate) const { return "(null)"; }
        std::string operator()(bool b) const { return b ? "1" : "0"; }
        std::string operator()(int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const {
            std::ostringstream out;
            out << d;
            return out.str();
        }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Point& p) const {
            std::ostringstream out;
            out << "NSPoint: {" << p.x << ", " << p.y << "}";
            return out.str();
        }
        std::string operator()(const Rect& r) const {
            std::ostringstream out;
            out << "NSRect: {{" << r.origin.x << ", " << r.origin.y << "}, {" << r.size.width
                << ", " << r.size.height << "}}";
            return out.str();
        }
        std::string operator()(const Color& c) const {
            std::ostringstream out;
            out << "sRGB " << c.r << " " << c.g << " " << c.b << " " << c.a;
            return out.str();
        }
        std::string operator()(const ObjectRef& o) const {
            if (!o) return "(null)";
            // snprintf cuts the text to fit the buffer. With a 16-digit address, 73 characters
            // remain for the class name before the end is lost.
            char text[96];
            std::snprintf(text, sizeof text, "<%s: 0x%" PRIx64 ">", o->GetClass()->Name().c_str(),
                          model::AddressOf(o.get()));
            return text;
        }
    };
    return std::visit(Visitor{}, value);
}

// A missing key, a value that isn't an object and a null object all read as no filters.
std::vector<FilterRef> LayerFilters(Layer& layer) {
    World::Get().Check("filters");
    const MsgValue* list = model::Lookup(layer, "filters");
    if (list == nullptr) return {};
    const auto* obj = std::get_if<ObjectRef>(list);
    if (obj == nullptr || !*obj) return {};
    // The cast is on a reference, so an object of another type under "filters" throws
    // std::bad_cast rather than giving an empty list.
    return dynamic_cast<model::ModelArray&>(**obj).items;
}

// Builds a new array for each call instead of editing the stored one, so a list obtained earlier
// through LayerValueForKey keeps its contents.
void SetLayerFilters(Layer& layer, std::vector<FilterRef> filters) {
    World::Get().Check("setFilters:");
    auto list = std::make_shared<model::ModelArray>(World::Get().FindClass("NSArray"));
    list->items = std::move(filters);
    // LayerFilters looks for exactly an ObjectRef in the variant, hence the conversion from the
    // array pointer.
    model::Store(layer).values["filters"] = ObjectRef(list);
}

// Only a stored bool true hides the layer; a missing key or an integer 1 reads as visible.
bool LayerHidden(Layer& layer) {
    const MsgValue* hidden = model::Lookup(layer, "hidden");
    return hidden != nullptr && std::holds_alternative<bool>(*hidden) && std::get<bool>(*hidden);
}

// An absent key and a stored monostate both give nullopt. A stored string comes back unchanged,
// while an object yields its class name and address.
std::optional<std::string> LayerCompositingFilter(Layer& layer) {
    const MsgValue* filter = model::Lookup(layer, "compositingFilter");
    if (filter == nullptr || std::holds_alternative<std::monostate>(*filter)) return std::nullopt;
    return Describe(*filter);
}

// Returns a copy, so changing the result doesn't change the layer. A missing key yields a default
// MsgValue.
MsgValue LayerValueForKey(Layer& layer, const std::string& key) {
    World::Get().Check("valueForKey:");
    const MsgValue* value = model::Lookup(layer, key);
    return value ? *value : MsgValue{};
}

}  // namespace kv::platform
