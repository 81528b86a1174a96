/*
 * Keeps glass views looking the same when their window gains or loses focus, by recording the
 * filter inputs of their backdrop layers and writing them back later. ApplyLook picks Capture or
 * Restore from the pinned opacity and the focus state, then walks the content view down to the
 * glass views, where PinLookInGlass does the work. PinWindowLook applies this once and has
 * WatchLook install observers that schedule further passes through ScheduleApply. Opacity,
 * counters, recipes and observer tokens live in the window's LookPin, which the close observer
 * erases; g_lastRecipe is shared between windows as a fallback. The two exports at the end wrap
 * pinning and a read-only statistics query.
 */
#include "core/active_look.h"
#include "core/exports.h"

#include <cmath>

#include "core/appearance_overrides.h"
#include "core/dock_picture.h"
#include "core/glass_probe_rules.h"
#include "core/window_export.h"

namespace kv {

using platform::LayerRef;
using platform::MsgValue;
using platform::ViewRef;
using platform::WindowRef;

RecipeRef g_lastRecipe;

namespace {

constexpr std::string_view kOuterRefraction = "inputOuterRefractionAmount";

// Builds a recipe indexed by backdrop, then by filter, each holding the filter's key and value
// pairs. A filter that can't list its inputKeys still gets an empty entry, because RestoreLayers
// matches recipe and live filters by index and would otherwise write values into the wrong filter.
RecipeRef CaptureRecipe(const std::vector<LayerRef>& backdrops) {
    auto recipe = std::make_shared<Recipe>();
    recipe->reserve(backdrops.size());
    for (const auto& layer : backdrops) {
        auto& layerRecipe = recipe->emplace_back();
        for (const auto& filter : platform::LayerFilters(*layer)) {
            auto& dict = layerRecipe.emplace_back();
            if (!filter->RespondsTo("inputKeys")) continue;
            for (const MsgValue& key : filter->InputKeys()) {
                const auto* name = std::get_if<std::string>(&key);
                if (name == nullptr) continue;
                try {
                    MsgValue value = filter->Value(*name);
                    // Null inputs are left out, so a restore leaves those keys as the copied
                    // filter has them. A key whose read throws is dropped in the same way without
                    // losing the rest of the filter.
                    if (!std::holds_alternative<std::monostate>(value))
                        dict.emplace_back(*name, value);
                } catch (const platform::PlatformException&) {
                }
            }
        }
    }
    return recipe;
}

std::optional<double> RecipeNumber(const FilterRecipe& dict, std::string_view key) {
    for (const auto& [name, value] : dict) {
        if (name == key) return NumberOf(value);
    }
    return std::nullopt;
}

// The inactive look zeroes the outer refraction of the first filter.
bool ShowsInactiveSymptom(const Recipe& recipe, const std::vector<LayerRef>& backdrops) {
    // One matching layer is enough. With a recorded refraction of 12 and a live value of 0 the
    // result is true; if the recorded value was itself 0, a live 0 proves nothing and the layer is
    // passed over.
    const std::size_t n = std::min(recipe.size(), backdrops.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto filters = platform::LayerFilters(*backdrops[i]);
        if (filters.empty() || recipe[i].empty()) continue;
        std::optional<double> live;
        try {
            live = NumberOf(filters.front()->Value(std::string(kOuterRefraction)));
        } catch (const platform::PlatformException&) {
        }
        const auto recorded = RecipeNumber(recipe[i].front(), kOuterRefraction);
        if (live && *live == 0 && recorded && *recorded > 0) return true;
    }
    return false;
}

// Writes recorded values onto copies of each layer's filters and then replaces the whole list. The
// recipe must have as many entries as there are backdrops, since recipe[i] is read unchecked;
// PinLookInGlass compares the sizes before calling. A layer whose filter count has changed since
// the capture is skipped and not counted in pin.restores.
void RestoreLayers(const Recipe& recipe, const std::vector<LayerRef>& backdrops, LookPin& pin) {
    for (std::size_t i = 0; i < backdrops.size(); ++i) {
        const LayerRef& layer = backdrops[i];
        const auto filters = platform::LayerFilters(*layer);
        if (filters.size() != recipe[i].size()) continue;
        // Running animations on the filters would keep covering the values set below until they
        // ended, so they are removed first.
        for (const auto& key : layer->AnimationKeys()) {
            if (key.starts_with("filters")) layer->RemoveAnimation(key);
        }
        std::vector<platform::FilterRef> rebuilt;
        rebuilt.reserve(filters.size());
        for (std::size_t j = 0; j < filters.size(); ++j) {
            platform::FilterRef filter = filters[j]->Copy();
            if (!filter) filter = filters[j];
            for (const auto& [key, value] : recipe[i][j]) {
                try {
                    filter->SetValue(key, value);
                } catch (const platform::PlatformException&) {
                }
            }
            rebuilt.push_back(std::move(filter));
        }
        platform::SetLayerFilters(*layer, std::move(rebuilt));
        ++pin.restores;
    }
}

// Handles one glass view. The SDF opacity is written on each pass, in both modes and even if no
// backdrop is found; only the filter work after it depends on mode and recipe.
void PinLookInGlass(const ViewRef& glass, LookPin& pin, LookMode mode, bool captureAllowed) {
    SetSDFOpacity(glass->GetLayer(), 0, pin.opacity);
    std::vector<LayerRef> backdrops;
    CollectBackdrops(glass->GetLayer(), backdrops, 0);
    if (backdrops.empty()) return;
    if (!pin.recipes) pin.recipes.emplace();
    if (mode == LookMode::Capture) {
        // In Capture mode without permission the pass ends here with just the opacity applied, so
        // an earlier recipe is not overwritten with values read too soon after a focus change.
        if (!captureAllowed) return;
        RecipeRef recipe = CaptureRecipe(backdrops);
        pin.StoreRecipe(glass, recipe);
        g_lastRecipe = std::move(recipe);
        ++pin.captures;
        return;
    }
    RecipeRef recipe = pin.RecipeFor(glass.get());
    // A glass view that has not been captured yet, for example one pinned while its window was
    // inactive, borrows the latest recipe from anywhere in the process. It is usable only if the
    // backdrop counts agree: a recipe of 2 layers is ignored for a view with 3.
    if (!recipe) recipe = g_lastRecipe;
    if (!recipe || recipe->size() != backdrops.size()) return;
    // A held window is rewritten only once the inactive look actually shows in its filters. A
    // window that isn't held is restored on every Restore pass.
    if (pin.held && !ShowsInactiveSymptom(*recipe, backdrops)) return;
    RestoreLayers(*recipe, backdrops, pin);
}

// Scheduled work holds the window weakly and looks its pin up again when it runs.
void ScheduleApply(const std::weak_ptr<platform::Window>& weakWindow, double delayMs,
                   bool captureAllowed) {
    // The pin is searched for afresh because the window may have closed during the delay, which
    // erases its pin; a captured LookPin reference would then dangle. The glass view count is of
    // no use here and is discarded.
    auto work = [weakWindow, captureAllowed] {
        WindowRef window = weakWindow.lock();
        if (!window) return;
        LookPin* pin = LookPins().Find(*window);
        if (pin == nullptr) return;
        int counter = 0;
        try {
            ApplyLook(window, *pin, captureAllowed, counter);
        } catch (const std::exception&) {
            // Nothing to report to from the main queue; the next re-application tries again.
        }
    };
    // Even a zero delay goes through the queue, so the work does not run inside the notification
    // callback that asked for it.
    if (delayMs <= 0) {
        platform::DispatchAsync(std::move(work));
    } else {
        platform::DispatchAfter(delayMs, std::move(work));
    }
}

}  // namespace

std::optional<double> NumberOf(const MsgValue& value) {
    if (const double* d = std::get_if<double>(&value)) return *d;
    if (const int64_t* i = std::get_if<int64_t>(&value)) return static_cast<double>(*i);
    return std::nullopt;
}

// A missing number means fully opaque, while 1.7 becomes 1 and -0.2 becomes 0. NaN needs its own
// test because the comparisons in std::clamp are false for it and would let it through.
double PinOpacity(std::optional<double> number) {
    if (!number) return 1;
    if (std::isnan(*number)) return 0;
    return std::clamp(*number, 0.0, 1.0);
}

// From opacity 0.5 up the active look is the one to keep, below that the inactive one. Capture is
// chosen while the window naturally shows the wanted look: opacity 1 captures when active and
// restores when inactive, opacity 0 does the reverse.
LookMode LookModeFor(float opacity, bool active) {
    const bool captureSide = opacity >= 0.5f ? active : !active;
    return captureSide ? LookMode::Capture : LookMode::Restore;
}

// Returns how many SDF layers were set in the tree under the layer, including itself. The
// "opacity" animation is removed first, as it would otherwise hide the new value while it runs.
// Null layers and those beyond the depth limit count as 0.
int SetSDFOpacity(const LayerRef& layer, int depth, float opacity) {
    if (!layer || depth > kCollectBackdropsMaxDepth) return 0;
    int changed = 0;
    if (layer->GetClass()->Name() == kSDFLayerClass) {
        layer->RemoveAnimation("opacity");
        layer->SetOpacity(opacity);
        ++changed;
    }
    for (const auto& sub : layer->Sublayers()) changed += SetSDFOpacity(sub, depth + 1, opacity);
    return changed;
}

// Appends in parent-first, sibling order without clearing the list. Recipes rely on this order:
// entry i of a capture refers to the i-th backdrop found by a later walk of the same tree.
void CollectBackdrops(const LayerRef& layer, std::vector<LayerRef>& list, int depth) {
    if (!layer || depth > kCollectBackdropsMaxDepth) return;
    if (layer->GetClass()->Name() == kBackdropLayerClass) list.push_back(layer);
    for (const auto& sub : layer->Sublayers()) CollectBackdrops(sub, list, depth + 1);
}

// Doesn't descend into a glass view once found, so glass nested in glass is neither counted nor
// given a recipe of its own. The counter is added to, so the caller must start it at zero.
void PinLookInView(const ViewRef& view, LookPin& pin, LookMode mode, bool captureAllowed, int depth,
                   int& counter) {
    if (!view || depth > 8) return;
    if (IsGlassView(*view)) {
        ++counter;
        PinLookInGlass(view, pin, mode, captureAllowed);
        return;
    }
    for (const auto& sub : view->Subviews()) {
        PinLookInView(sub, pin, mode, captureAllowed, depth + 1, counter);
    }
}

void ApplyLook(const WindowRef& window, LookPin& pin, bool captureAllowed, int& counter) {
    // Active means both that the window is key and that the application is active. The mode is
    // fixed once here, so all glass views of the pass are treated alike.
    const bool active = AsBool(window->Send("isKeyWindow")) &&
                        AsBool(platform::SharedApplication()->Send("isActive"));
    const LookMode mode = LookModeFor(pin.opacity, active);
    QuietTransaction tx;
    PinLookInView(window->ContentView(), pin, mode, captureAllowed, 0, counter);
    tx.Commit();
}

// Must run once per pin, or the stored tokens would be overwritten while their observers stayed
// registered; PinWindowLook checks keyObserver for this. The callbacks hold the window weakly, so
// observing does not keep it alive.
void WatchLook(const WindowRef& window, LookPin& pin) {
    const std::weak_ptr<platform::Window> weak = window;
    // Each focus change queues the full schedule. When a window pinned at opacity 1 becomes key,
    // the passes from 0 to 300 ms only reapply the SDF opacity, and the one at 400 ms records a
    // recipe. When it loses key status, all of them may restore.
    auto refocus = [weak] {
        for (const auto& r : kReapplications) ScheduleApply(weak, r.delayMs, r.captureAllowed);
    };
    const uint64_t identity = platform::WindowIdentity(*window);
    pin.keyObserver =
        platform::AddObserver(platform::kWindowDidBecomeKeyNotification, window.get(), refocus);
    pin.resignKeyObserver =
        platform::AddObserver(platform::kWindowDidResignKeyNotification, window.get(), refocus);
    pin.appActiveObserver =
        platform::AddObserver(platform::kAppDidBecomeActiveNotification, nullptr, refocus);
    pin.appResignObserver =
        platform::AddObserver(platform::kAppDidResignActiveNotification, nullptr, refocus);
    // Works from the identity value instead of the window. The tokens are fields of the pin, so
    // the observers have to be removed before Erase destroys it. The two miniaturize tokens are
    // included although they are not set in this method.
    pin.closeObserver =
        platform::AddObserver(platform::kWindowWillCloseNotification, window.get(), [identity] {
            LookPin* closing = LookPins().Find(identity);
            if (closing == nullptr) return;
            for (auto* token : {&closing->keyObserver, &closing->resignKeyObserver,
                                &closing->appActiveObserver, &closing->appResignObserver,
                                &closing->closeObserver, &closing->liveResizeObserver,
                                &closing->miniaturizeObserver, &closing->deminiaturizeObserver}) {
                platform::RemoveObserver(*token);
                token->reset();
            }
            LookPins().Erase(identity);
        });
    pin.liveResizeObserver =
        platform::AddObserver(platform::kWindowDidEndLiveResizeNotification, window.get(),
                              [weak] { ScheduleApply(weak, kLiveResizeReapplyMs, false); });
}

PinOutcome PinWindowLook(const WindowRef& window, std::optional<double> opacityArg,
                         std::optional<bool> hold) {
    const double opacity = PinOpacity(opacityArg);
    // Holding the active look makes sense only on the side of the 0.5 threshold where LookModeFor
    // keeps that look; for a lower opacity the hold request is ignored.
    if (hold.value_or(false) && opacity >= 0.5) {
        HoldActiveLook(window);
        WatchMiniaturize(window);
    }
    LookPin& pin = LookPins().FindOrCreate(*window);
    pin.opacity = static_cast<float>(opacity);
    // Pinning the same window again changes its opacity but reuses the observers. The held flag
    // below must be refreshed before ApplyLook, because PinLookInGlass reads it to decide whether
    // a restore is needed.
    if (!pin.keyObserver) WatchLook(window, pin);
    pin.held = IsHeld(window.get());
    PinOutcome outcome;
    outcome.opacity = opacity;
    ApplyLook(window, pin, true, outcome.glassViews);
    // ApplyLook may not erase the pin, but look it up again rather than trust the reference.
    LookPin* after = LookPins().Find(*window);
    outcome.activeLook = IsHeld(window.get());
    outcome.captures = after ? after->captures : 0;
    outcome.restores = after ? after->restores : 0;
    return outcome;
}

// Gathers state without changing the pin or any layer. The counters stay empty for a window that
// was never pinned, which lets the export leave them out instead of reporting zeros.
LookStats WindowLookStats(const WindowRef& window) {
    LookStats stats;
    stats.key = AsBool(window->Send("isKeyWindow"));
    if (const LookPin* pin = LookPins().Find(*window)) {
        stats.counters = std::make_pair(pin->captures, pin->restores);
    }
    stats.activeLook = IsHeld(window.get());
    stats.asks = Overrides().asks;
    stats.overridden = Overrides().overridden;

    std::vector<ViewRef> glassViews;
    std::vector<ViewRef> stack;
    if (ViewRef content = window->ContentView()) {
        auto subs = content->Subviews();
        // Children are pushed in reverse so that the first subview is popped first, giving the
        // same order as a recursive walk. The search ends after four glass views, which bounds the
        // size of the report.
        stack.assign(subs.rbegin(), subs.rend());
    }
    while (!stack.empty() && glassViews.size() < 4) {
        ViewRef view = stack.back();
        stack.pop_back();
        if (IsGlassView(*view)) {
            glassViews.push_back(view);
            continue;
        }
        auto subs = view->Subviews();
        stack.insert(stack.end(), subs.rbegin(), subs.rend());
    }
    for (const auto& glass : glassViews) {
        std::vector<LayerRef> backdrops;
        CollectBackdrops(glass->GetLayer(), backdrops, 0);
        for (const auto& layer : backdrops) {
            // The entry is added before the filters are examined, so a backdrop without filters
            // appears as an empty entry and positions still match the collected layers.
            auto& entry = stats.backdrops.emplace_back();
            const auto filters = platform::LayerFilters(*layer);
            if (filters.empty()) continue;
            for (std::string_view key : kStatsFilterKeys) {
                try {
                    if (auto n = NumberOf(filters.front()->Value(std::string(key)))) {
                        entry.emplace_back(std::string(key), *n);
                    }
                } catch (const platform::PlatformException&) {
                }
            }
        }
    }
    return stats;
}

namespace {

// Both exports work on any window, attached or not. Their steps end at "window": whatever fails
// after it, reading the options included, is reported there.
template <class Body>
Result WithWindow(const HandleArg& handle, Body&& body) {
    return RunWindowExport(GuardMode::kAll, "handle", [&](std::string& step) {
        ViewLookup lookup = ViewFromBuffer(handle);
        if (!lookup.view) return FailNew("handle", lookup.reason);
        step = "window";
        WindowRef window = lookup.view->GetWindow();
        if (!window) return FailNew(step, "NSView has no window");
        return body(window);
    });
}

void SetCounters(Result& result, int32_t captures, int32_t restores) {
    SetN(result, "captures", captures);
    SetN(result, "restores", restores);
}

}  // namespace

Result PinGlassLook(const HandleArg& handle, const ArgsReader<PinArgs>& readArgs) {
    return WithWindow(handle, [&](const WindowRef& window) {
        const PinArgs args = readArgs();
        const PinOutcome outcome = PinWindowLook(window, args.opacity, args.hold);
        Result result;
        SetB(result, "ok", true);
        SetN(result, "opacity", outcome.opacity);
        SetB(result, "activeLook", outcome.activeLook);
        SetN(result, "glassViews", outcome.glassViews);
        SetCounters(result, outcome.captures, outcome.restores);
        return result;
    });
}

Result GlassLookStats(const HandleArg& handle) {
    return WithWindow(handle, [&](const WindowRef& window) {
        const LookStats stats = WindowLookStats(window);
        Result result;
        SetB(result, "ok", true);
        SetB(result, "key", stats.key);
        if (stats.counters) SetCounters(result, stats.counters->first, stats.counters->second);
        SetB(result, "activeLook", stats.activeLook);
        auto asks = std::make_shared<Result>();
        for (const auto& [name, count] : stats.asks) SetN(*asks, name, static_cast<double>(count));
        result.Set("asks", asks);
        result.Set("overridden", stats.overridden);
        std::vector<ResultRef> backdrops;
        for (const auto& layer : stats.backdrops) {
            auto entry = std::make_shared<Result>();
            for (const auto& [key, value] : layer) SetN(*entry, key, value);
            backdrops.push_back(std::move(entry));
        }
        result.Set("backdrops", std::move(backdrops));
        return result;
    });
}

}  // namespace kv
