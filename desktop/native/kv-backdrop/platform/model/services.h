// The model's services beyond views and layers, behind platform/services.h: the glass view's
// private parts (glass_view.cpp), layer filters (layer_filters.cpp), key focus and its
// notifications (focus.cpp), minimising (minimize.cpp), displays and capture (displays.cpp), and
// the record that holds them with the main queue and timed work (services.cpp). Tests drive it
// through the controls below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/model/main_queue.h"
#include "platform/model/model.h"
#include "platform/model/notification_center.h"
#include "platform/model/screen_capture.h"
#include "platform/model/screens.h"
#include "platform/services.h"

namespace kv::model {

// The look a glass view shows: inputs of its backdrop filter.
struct GlassLook {
    double outerRefraction, bleedOpacity, bleedBlurRadius, shadowOpacity;
};
inline constexpr GlassLook kActiveGlassLook{1.0, 0.4, 20.0, 0.3};
inline constexpr GlassLook kInactiveGlassLook{0.0, 0.15, 8.0, 0.12};
inline constexpr const char* kGlassSurfaceClass = "_NSGlassEffectViewSurface";

// What the dock's minimise animation showed: the window's content when minimising began.
struct DockSnapshot {
    std::string topSubviewClass;
    std::string pictureSource;  // of the image view in front, when there is one
    std::optional<Color> background;
    bool glassHidden = false;
};

struct Fade {
    std::weak_ptr<View> view;
    double from = 0, to = 0, duration = 0;
    std::optional<TimingFunction> timing;
};

// One piece of queued work as it ran: when it was due and when it started, in ms on the clock.
struct RanWork {
    double due = 0, ran = 0;
};
inline constexpr std::size_t kRanWorkKept = 64;

struct ModelServices {
    ModelServices() : capture(screens) {}
    NotificationCenter centre;
    MainQueue queue;
    Screens screens;
    ScreenCapture capture;
    int64_t osMinor = 0;
    int64_t nextWindowNumber = 100;
    int flushes = 0;
    std::vector<DockSnapshot> dockSnapshots;
    std::vector<Fade> fades;
    std::vector<RanWork> ranWork;  // the latest kRanWorkKept, oldest first
    bool inAnimationGroup = false;
    std::optional<TimingFunction> groupTiming;
    double groupDuration = 0;
};
ModelServices& Services();

// Hooks called by the world.
void InstallServiceClasses(World& world);
void ResetServices(World& world);
void BuildGlassInnards(ModelView& glass);
void PostWindowWillClose(ModelWindow& window);
// The classes and methods each service file adds to the world.
void InstallFocusMethods(World& world);
void InstallMinimizeMethods(World& world);
void InstallGlassViewClasses(World& world);
void InstallFilterClasses(World& world);
// Steps the clock through the queued work due up to `targetSeconds`.
void RunTimedWork(World& world, double targetSeconds);

// Controls.
void SetWindowKey(const std::shared_ptr<ModelWindow>& window, bool key);
void SetApplicationActive(bool active);
void EndLiveResize(const std::shared_ptr<ModelWindow>& window);
void Deminiaturize(const std::shared_ptr<ModelWindow>& window);
bool Miniaturized(const ModelWindow& window);
void PostNotification(std::string_view name, const Object* object);
// The glass view's backdrop filter values, read back.
std::optional<GlassLook> GlassLookOf(View& glass);
void SetGlassLook(View& glass, bool active);
// How many times a method that must never be called by a probe was called.
int64_t ForbiddenCalls(View& glass);
int64_t LookRecomputes(View& glass);

}  // namespace kv::model
