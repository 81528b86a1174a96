// The per-window record of the active look and the dock picture, and the registry that holds it.
// Independent of the backdrop record: a window need not be attached to be pinned.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/services.h"

namespace kv {

// One dictionary per filter: input key → value, in the filter's key order.
using FilterRecipe = std::vector<std::pair<std::string, platform::MsgValue>>;
// Per backdrop layer of a glass view, per filter of that layer.
using Recipe = std::vector<std::vector<FilterRecipe>>;
using RecipeRef = std::shared_ptr<const Recipe>;

struct LookPin {
    platform::ObserverToken keyObserver;
    platform::ObserverToken resignKeyObserver;
    platform::ObserverToken appActiveObserver;
    platform::ObserverToken appResignObserver;
    platform::ObserverToken closeObserver;
    platform::ObserverToken liveResizeObserver;
    platform::ObserverToken miniaturizeObserver;
    platform::ObserverToken deminiaturizeObserver;
    std::optional<platform::Color> savedBackground;
    platform::ViewRef dockShot;
    bool shotPlaced = false;
    bool capturing = false;
    float opacity = 1.0f;
    // Weak glass view → recipe; created on first need.
    std::optional<std::vector<std::pair<std::weak_ptr<platform::View>, RecipeRef>>> recipes;
    int32_t captures = 0;
    int32_t restores = 0;
    bool held = false;

    RecipeRef RecipeFor(const platform::View* glass);
    void StoreRecipe(const platform::ViewRef& glass, RecipeRef recipe);
};

// Window identity → record. Main thread only; lives for the process.
class LookPinRegistry {
  public:
    LookPin& FindOrCreate(const platform::Window& window);
    LookPin* Find(const platform::Window& window);
    LookPin* Find(uint64_t identity);
    void Erase(uint64_t identity);
    std::size_t Size() const { return pins_.size(); }
    void Clear() { pins_.clear(); }

  private:
    std::map<uint64_t, LookPin> pins_;
};

LookPinRegistry& LookPins();

}  // namespace kv
