/*
 * Reads the state of a window, its glass view and the layers below it into nested results for
 * diagnosis. GlassProbe looks up the record, adds the window flags, runs ProbeMethods on the glass
 * view and its direct subviews, and then ProbeLayers on the glass layer. Method names and return
 * types pass through the probe rules before a getter is sent. Exceptions from single getters and
 * filters are caught on the spot, so one refusal costs a value and not the report.
 */
#include "core/glass_probe.h"
#include "core/exports.h"

#include <cstdio>

#include "core/appearance_overrides.h"
#include "core/glass_probe_rules.h"
#include "core/look_pin_record.h"
#include "core/window_export.h"
#include "platform/services.h"

namespace kv {

using platform::MsgValue;

namespace {

// Ends the walk up the class chain. Names are compared exactly, so a subclass of NSView is still
// probed while NSView's own methods and those above it stay out.
bool IsProbeRoot(const platform::Class* cls) {
    const std::string& name = cls->Name();
    return name == "NSView" || name == "NSObject" || name == "NSResponder" || name == "CALayer";
}

// The getter's answer read as the return type says (the model hands back its own value kinds).
double ReadAs(ProbeCall call, const MsgValue& value) {
    // An answer that is not a bool, integer or double leaves 0. Integers beyond 2^53 lose their
    // lowest digits, because everything is carried as a double.
    double raw = 0;
    if (const bool* b = std::get_if<bool>(&value)) raw = *b ? 1 : 0;
    if (const int64_t* i = std::get_if<int64_t>(&value)) raw = static_cast<double>(*i);
    if (const double* d = std::get_if<double>(&value)) raw = *d;
    switch (call) {
        case ProbeCall::Unsigned32:
            // The step through int64_t matters: converting a negative double straight to an
            // unsigned type is undefined. This way -1 wraps to 4294967295.
            return static_cast<double>(static_cast<uint32_t>(static_cast<int64_t>(raw)));
        case ProbeCall::Unsigned64:
            return static_cast<double>(static_cast<uint64_t>(static_cast<int64_t>(raw)));
        case ProbeCall::Signed32:
            return static_cast<double>(static_cast<int32_t>(static_cast<int64_t>(raw)));
        case ProbeCall::Signed64:
            return static_cast<double>(static_cast<int64_t>(raw));
        case ProbeCall::Double:
        case ProbeCall::NotCallable:
            break;
    }
    return raw;
}

// Asks RespondsTo before each read, since filters differ in what they offer, and returns a detail
// object even if a read throws halfway.
ResultRef DescribeFilter(const platform::FilterRef& filter) {
    auto detail = std::make_shared<Result>();
    try {
        if (filter->RespondsTo("name"))
            SetS(*detail, "name", platform::Describe(filter->Send("name")));
        if (filter->RespondsTo("type"))
            SetS(*detail, "type", platform::Describe(filter->Send("type")));
        if (filter->RespondsTo("inputKeys")) {
            for (const MsgValue& key : filter->InputKeys()) {
                const auto* name = std::get_if<std::string>(&key);
                if (name == nullptr) continue;
                std::string text = "nil";
                // The inner catch keeps a single unreadable input from ending the loop. Such an
                // input is reported as "nil", the same as one without a value.
                try {
                    MsgValue value = filter->Value(*name);
                    if (!std::holds_alternative<std::monostate>(value))
                        text = platform::Describe(value);
                } catch (const platform::PlatformException&) {
                }
                SetS(*detail, *name, CutProbeText(text));
            }
        }
    } catch (const platform::PlatformException&) {
        // Keep what this filter already gave; the walk goes on.
    }
    return detail;
}

}  // namespace

// Walks from the object's own class upwards and records each accepted method as a number, or as
// its return type in brackets when it is not called or throws.
void ProbeMethods(Result& result, platform::Object& object) {
    for (const platform::Class* cls = object.GetClass(); cls != nullptr && !IsProbeRoot(cls);
         cls = cls->Superclass()) {
        for (const auto& method : cls->MethodList()) {
            const std::string& name = method.selector;
            // The most derived class comes first, so an overridden method is handled once; sending
            // it again for the superclass would reach the same implementation.
            if (!IsProbedMethodName(name) || result.Has(name)) continue;
            const std::string returnType = ProbeReturnType(MethodReturnType(method.types));
            // Must come before the call is chosen: an action method may well return a number, and
            // would otherwise be sent and change the view.
            if (IsActionMethodName(name)) {
                SetS(result, name, "(not called) " + returnType);
                continue;
            }
            const ProbeCall call = ProbeCallFor(returnType);
            // Object, void, struct and float returns end here; a getter returning an object is
            // shown as "(@)" plus whatever follows in its encoding.
            if (call == ProbeCall::NotCallable) {
                SetS(result, name, "(" + returnType + ")");
                continue;
            }
            try {
                const MsgValue value = object.Send(name);
                SetN(result, name, ReadAs(call, value));
            } catch (const platform::PlatformException&) {
                SetS(result, name, "(" + returnType + ")");
            }
        }
    }
}

// Adds this layer and then its children, so a parent always precedes its sublayers, and "d" lets a
// reader rebuild the tree from the flat list.
void ProbeLayers(std::vector<ResultRef>& array, const platform::LayerRef& layer, int depth,
                 uint32_t& counter) {
    // Both limits are inclusive. Depths 0 to 4 are recorded, and the count is still accepted at
    // 40, so the list holds at most 41 entries.
    if (!layer || depth > kProbeMaxLayerDepth || counter > kProbeMaxLayerCounter) return;
    auto entry = std::make_shared<Result>();
    SetN(*entry, "d", depth);
    SetS(*entry, "cls", layer->GetClass()->Name());
    SetB(*entry, "hidden", platform::LayerHidden(*layer));
    SetN(*entry, "opacity", layer->Opacity());
    const auto filters = platform::LayerFilters(*layer);
    SetN(*entry, "filters", static_cast<double>(filters.size()));
    if (auto compositing = platform::LayerCompositingFilter(*layer)) {
        SetS(*entry, "compositing", *compositing);
    }
    if (auto bg = layer->BackgroundColor()) {
        char text[64];
        // Two decimals for each component: red 0, green 0.5, blue 1 and alpha 0.25 give
        // "0.00,0.50,1.00,0.25".
        std::snprintf(text, sizeof text, "%.2f,%.2f,%.2f,%.2f", bg->r, bg->g, bg->b, bg->a);
        SetS(*entry, "bg", text);
    }
    if (!filters.empty()) {
        std::vector<ResultRef> details;
        for (const auto& filter : filters) details.push_back(DescribeFilter(filter));
        entry->Set("filterDetail", std::move(details));
    }
    try {
        // The on-screen opacity is added only when it differs from the model value, which points
        // to an opacity animation in progress.
        if (auto presentation = layer->PresentationLayer();
            presentation && presentation->Opacity() != layer->Opacity()) {
            SetN(*entry, "presOpacity", presentation->Opacity());
        }
    } catch (const platform::PlatformException&) {
    }
    // One try spans all the keys: a key that throws ends the loop, but values already stored stay.
    // Keys without a value are left out.
    try {
        for (std::string_view key : kProbeExtraLayerKeys) {
            MsgValue value = platform::LayerValueForKey(*layer, std::string(key));
            if (!std::holds_alternative<std::monostate>(value)) {
                SetS(*entry, std::string(key), platform::Describe(value));
            }
        }
    } catch (const platform::PlatformException&) {
    }
    // The counter is shared by reference through the recursion and doubles as the index, so it
    // must grow before the children are visited or they would overwrite this entry.
    if (array.size() <= counter) array.resize(counter + 1);
    array[counter] = std::move(entry);
    ++counter;
    for (const auto& sub : layer->Sublayers()) ProbeLayers(array, sub, depth + 1, counter);
}

Result GlassProbe(const HandleArg& handle) {
    return RunWindowExport(GuardMode::kAll, "handle", [&](std::string& step) {
        Found found = Find(handle);
        if (!found.record) return FailNew("handle", found.reason);
        const platform::WindowRef& window = found.window;
        Result result;
        SetB(result, "ok", true);
        SetB(result, "windowIsKey", AsBool(window->Send("isKeyWindow")));
        SetB(result, "windowIsMain", AsBool(window->Send("isMainWindow")));
        SetB(result, "appIsActive", AsBool(platform::SharedApplication()->Send("isActive")));
        // Uses Find and not FindOrCreate, so probing a window does not leave a new pin record
        // behind.
        if (const LookPin* pin = LookPins().Find(*window)) {
            SetN(result, "lookCaptures", pin->captures);
            SetN(result, "lookRestores", pin->restores);
        }
        const platform::ViewRef glass = found.record->glassView;
        // Having no glass is a normal state: the flags gathered so far are returned with ok true
        // and a note.
        if (!glass) {
            SetS(result, "note", std::string("no glass view"));
            return result;
        }
        SetS(result, "glassClass", glass->GetClass()->Name());

        step = "methods";
        auto props = std::make_shared<Result>();
        ProbeMethods(*props, *glass);
        result.Set("props", props);

        step = "subviews";
        std::vector<ResultRef> subviews;
        for (const auto& sub : glass->Subviews()) {
            // Only the first nine subviews are described.
            if (subviews.size() == kProbeMaxSubviews) break;
            auto entry = std::make_shared<Result>();
            SetS(*entry, "cls", sub->GetClass()->Name());
            auto subProps = std::make_shared<Result>();
            ProbeMethods(*subProps, *sub);
            entry->Set("props", subProps);
            subviews.push_back(std::move(entry));
        }
        result.Set("subviews", std::move(subviews));

        step = "layers";
        std::vector<ResultRef> layers;
        uint32_t counter = 0;
        ProbeLayers(layers, glass->GetLayer(), 0, counter);
        result.Set("layers", std::move(layers));
        return result;
    });
}

}  // namespace kv
