// The per-window record of everything the addon put into a window, and the registry of them.
#pragma once

#include <cstdint>
#include <map>

#include "platform/platform.h"

namespace kv {

struct Backdrop {
    platform::ViewRef host;
    platform::ViewRef effectView;
    platform::ViewRef glassView;
    double glassTintR = 0, glassTintG = 0, glassTintB = 0;
    double glassTintA = 0;
    bool hasGlassTint = false;
    platform::LayerRef mask;
    platform::Rect maskRect = platform::Rect::Null();
    double radius = 24;
    bool materialLive = false;
    int64_t material = 13;  // HUD window
    bool maskOnContainer = false;
    bool glassFit = false;
    platform::LayerRef tintLayer;
    double tintR = 0, tintG = 0, tintB = 0;
    double tintA = 0;
    bool hasTint = false;
    platform::LayerRef rimLight;
    bool edgeOn = false;
    float edgeOpacity = 0;
    platform::LayerRef rimDark;
    double edgeLight = 0.36;
    double edgeDark = 0.22;
    double edgeGlow = 0.9;
    double edgeGlowRadius = 6;
    double edgeGlowOffset = 1;
};

// Window identity (the window pointer's value) to its record.
using BackdropRegistry = std::map<uint64_t, Backdrop>;
extern BackdropRegistry g_backdrops;

// The host view class: never hit, never takes the first mouse, not flipped.
platform::Class* KVMaskHost();

void BuildMask(Backdrop& record, const platform::WindowRef& window, const platform::Rect& rect,
               double radius);
void TeardownInternal(Backdrop& record);

// The mask's rectangle, or the host's bounds while no shape exists yet.
platform::Rect MaskRectOrHostBounds(const Backdrop& record);
// The layer that carries the mask: the host's when maskOnContainer, else the vibrancy view's.
platform::LayerRef MaskedLayer(const Backdrop& record);
double ScaleOf(const platform::WindowRef& window);

void EnsureTintLayer(Backdrop& record);
void ApplyGlassTint(Backdrop& record);
void FitGlass(Backdrop& record);

void EnsureRimLayer(Backdrop& record, const platform::WindowRef& window);
platform::LayerRef NewRimLayer(Backdrop& record, const platform::LayerRef& layer);
void ApplyRimStyle(Backdrop& record);
void SyncRimToMask(Backdrop& record);

}  // namespace kv
