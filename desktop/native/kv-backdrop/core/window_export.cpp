// The conventions every window export shares: thread check, exception guard, handle resolution,
// the common diagnostic fields and quiet transactions.
#include "core/window_export.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace kv {

using namespace platform;

std::string ExceptionText(GuardMode mode, const PlatformException& e) {
    if (mode == GuardMode::kPlatformOnly) return e.reason.value_or(e.name);
    return e.name + ": " + e.reason.value_or("(no reason)");
}

std::string HostErrorText(const HostError& e) {
    // The host threw something without a message (a bare object, a symbol).
    return e.message.empty() ? "exception thrown by the host" : e.message;
}

ViewLookup ViewFromBuffer(const HandleArg& handle) {
    if (!handle.isBuffer) return {nullptr, "argument is not a Buffer"};
    if (handle.length < 8) return {nullptr, "buffer too small for a pointer"};
    if (handle.address == 0) return {nullptr, "null pointer in buffer"};
    // A handle is outside input: only an address the window system knows as a live view is used.
    ViewRef view = LiveViewAt(handle.address);
    if (!view && !WindowSystemPresent()) return {nullptr, kNoWindowSystem};
    if (!view) return {nullptr, "pointer in buffer is not a live NSView"};
    return {view, {}};
}

Found Find(const HandleArg& handle) {
    ViewLookup lookup = ViewFromBuffer(handle);
    if (!lookup.view) return {nullptr, nullptr, lookup.reason};
    WindowRef window = lookup.view->GetWindow();
    if (!window) return {nullptr, nullptr, "NSView has no window"};
    auto it = g_backdrops.find(WindowIdentity(*window));
    if (it == g_backdrops.end()) return {nullptr, nullptr, "not attached"};
    return {window, &it->second, {}};
}

namespace {
// Fixed-point text as printf's "%.*f" writes it, without printf's per-call locale machinery.
void AppendFixed(std::string& out, double value, int precision) {
    char digits[400];  // enough for any double in fixed notation
    char* end = nullptr;
    // Sizes and scales are nearly always whole: integer digits are far cheaper to make.
    if (value == std::trunc(value) && std::abs(value) < 1e15 && !std::signbit(value)) {
        end = std::to_chars(digits, digits + sizeof digits, static_cast<int64_t>(value)).ptr;
        if (precision > 0) {
            *end++ = '.';
            end = std::fill_n(end, precision, '0');
        }
    } else {
        end = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed,
                            precision)
                  .ptr;
    }
    out.append(digits, end);
}
}  // namespace

std::string GeometryText(const Window& window) {
    ViewRef content = window.ContentView();
    Size c = content ? content->Bounds().size : Size{};
    Size w = window.Frame().size;
    std::string text;
    text.reserve(64);
    text += "content ";
    AppendFixed(text, c.width, 0);
    text += 'x';
    AppendFixed(text, c.height, 0);
    text += " pt \u00b7 window ";
    AppendFixed(text, w.width, 0);
    text += 'x';
    AppendFixed(text, w.height, 0);
    text += " pt \u00b7 backingScale ";
    AppendFixed(text, window.BackingScaleFactor(), 2);
    // The length the text has always been capped at, cut back to a whole character.
    std::size_t cut = 199;
    if (text.size() > cut) {
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text.resize(cut);
    }
    return text;
}

void AddCommon(Result& result, const Backdrop* record, const WindowRef& window) {
    if (window) SetS(result, "geometry", GeometryText(*window));
    SetB(result, "hasMask", record != nullptr && record->mask != nullptr);
    SetB(result, "maskOnContainer", record != nullptr && record->maskOnContainer);
    SetB(result, "materialLive", record != nullptr && record->materialLive);
    const char* engine = "none";
    if (record != nullptr && record->glassView) {
        engine = "NSGlassEffectView";
    } else if (record != nullptr && record->effectView) {
        engine = "NSVisualEffectView";
    }
    SetS(result, "engineInUse", engine);
    SetB(result, "reduceTransparency", ReduceTransparency());
    SetB(result, "reduceMotion", ReduceMotion());
    ViewRef content = window ? window->ContentView() : nullptr;
    if (content && record != nullptr && record->host) {
        auto subviews = content->Subviews();
        double index = -1;
        for (size_t i = 0; i < subviews.size(); ++i) {
            if (subviews[i] == record->host) {
                index = static_cast<double>(i);
                break;
            }
        }
        SetN(result, "subviewIndex", index);
    }
}

QuietTransaction::QuietTransaction() {
    TransactionBegin();
    TransactionSetDisableActions(true);
}

void QuietTransaction::Commit() {
    committed_ = true;
    TransactionCommit();
}

QuietTransaction::~QuietTransaction() {
    if (committed_) return;
    try {
        TransactionCommit();
    } catch (...) {
        // Unwinding already; the exception under way is the one to report.
    }
}

double Clamp01(double v) {
    if (!(v > 0)) return 0;
    return v > 1 ? 1 : v;
}

}  // namespace kv
