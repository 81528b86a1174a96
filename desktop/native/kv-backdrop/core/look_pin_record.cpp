/*
 * Keeps one LookPin per window identity in a process-wide map, and in each pin the recipes of its
 * glass views, matched through weak references that do not keep a view alive.
 */
#include "core/look_pin_record.h"

#include <algorithm>

namespace kv {

RecipeRef LookPin::RecipeFor(const platform::View* glass) {
    if (!recipes) return nullptr;
    for (const auto& [view, recipe] : *recipes) {
        if (view.lock().get() == glass) return recipe;
    }
    return nullptr;
}

void LookPin::StoreRecipe(const platform::ViewRef& glass, RecipeRef recipe) {
    if (!recipes) recipes.emplace();
    // Clears out dead views and any earlier recipe for this one, so a live view has at most one
    // entry.
    std::erase_if(*recipes, [&](const auto& entry) {
        return entry.first.expired() || entry.first.lock() == glass;
    });
    recipes->emplace_back(glass, std::move(recipe));
}

LookPin& LookPinRegistry::FindOrCreate(const platform::Window& window) {
    // A missing pin is created with its defaults. References into the map stay valid while other
    // pins come and go, until this one is erased.
    return pins_[platform::WindowIdentity(window)];
}

LookPin* LookPinRegistry::Find(const platform::Window& window) {
    return Find(platform::WindowIdentity(window));
}

LookPin* LookPinRegistry::Find(uint64_t identity) {
    auto it = pins_.find(identity);
    return it == pins_.end() ? nullptr : &it->second;
}

void LookPinRegistry::Erase(uint64_t identity) {
    pins_.erase(identity);
}

LookPinRegistry& LookPins() {
    static LookPinRegistry registry;
    return registry;
}

}  // namespace kv
