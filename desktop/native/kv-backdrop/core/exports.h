// The operations behind the addon's exports, on plain argument records, in the host's order.
#pragma once

#include "core/args.h"
#include "core/result.h"

namespace kv {

Result Capabilities();
double ShapeApiVersion();
bool IsSupportedFn();
Result Attach(const HandleArg& handle);
// Without arguments for them, `kind` falls back to "acrylic" and `material` to "hud"; kind "none"
// takes the material away.
Result SetMaterial(const HandleArg& handle, const ArgsReader<MaterialArgs>& readArgs);
Result SetShape(const HandleArg& handle, const ArgsReader<ShapeArgs>& readArgs);
Result AnimateShape(const HandleArg& handle, const ArgsReader<AnimateArgs>& readArgs);
Result Reassert(const HandleArg& handle);
Result SetTint(const HandleArg& handle, const ArgsReader<ColourArg>& readArgs);
Result SetGlassFit(const HandleArg& handle, const ArgsReader<bool>& readArgs);
// Needs a finite `opacity`. Without a mask it fails, but the settings stay in the record for a
// later rim.
Result SetEdge(const HandleArg& handle, const ArgsReader<EdgeArgs>& readArgs);
Result Metrics(const HandleArg& handle);
Result Probe(const HandleArg& handle);
// A window without a glass view gives a successful result with a note.
Result GlassProbe(const HandleArg& handle);
Result PinGlassLook(const HandleArg& handle, const ArgsReader<PinArgs>& readArgs);
Result GlassLookStats(const HandleArg& handle);
Result Detach(const HandleArg& handle);
Result DetachAll();
Result Deactivate();

}  // namespace kv
