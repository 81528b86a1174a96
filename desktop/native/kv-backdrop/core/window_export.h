// Conventions shared by every window export: thread check, exception guard, handle resolution
// and the common diagnostic fields.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/args.h"
#include "core/backdrop.h"
#include "core/result.h"
#include "platform/platform.h"

namespace kv {

inline constexpr const char* kNotMainThread = "not on the macOS main thread";
// Where the build has no window system backend (the product on Linux), no handle can name a view.
inline constexpr const char* kNoWindowSystem = "no window system backend on this platform";

// Which exceptions the guard of an export turns into a failed result.
enum class GuardMode {
    kAll,           // platform exceptions as "name: reason", a HostError as its message,
                    // anything else as "C++ exception"
    kPlatformOnly,  // platform exceptions as their reason (or name); a HostError goes back to the
                    // host, anything else is "C++ exception"
};

std::string ExceptionText(GuardMode mode, const platform::PlatformException& e);
std::string HostErrorText(const HostError& e);

// The skeleton of a window export: the thread check, then `body(step)` inside the guard; the body
// keeps `step` current so a failure names the step under way.
template <class Body>
Result RunWindowExport(GuardMode mode, const char* firstStep, Body&& body) {
    if (!platform::IsMainThread()) return FailNew("thread", kNotMainThread);
    std::string step = firstStep;
    try {
        return body(step);
    } catch (const platform::PlatformException& e) {
        return FailNew(step, ExceptionText(mode, e));
    } catch (const HostError& e) {
        if (mode == GuardMode::kPlatformOnly) std::rethrow_exception(e.error);
        return FailNew(step, HostErrorText(e));
    } catch (...) {
        return FailNew(step, "C++ exception");
    }
}

// What every window export with arguments does first, in one place: find the window (step
// "handle"), read the arguments (step `argsStep`) and `check` them, then find the window again,
// since a getter of the arguments may have detached it meanwhile. `check(args, step)` may move on
// to later steps and returns a failed result or nothing; `body(step, args, found)` then runs at
// `argsStep` with the window found the second time.
template <class Args, class Check, class Body>
Result RunWindowExportWithArgs(GuardMode mode, const char* argsStep, const HandleArg& handle,
                               const ArgsReader<Args>& readArgs, Check&& check, Body&& body);

// For exports that check nothing before the window is found again.
inline constexpr auto kNoArgsCheck = [](auto&, std::string&) -> std::optional<Result> {
    return std::nullopt;
};

// The common case: arguments read at step "args" and checked by the body.
template <class Args, class Body>
Result RunWindowExportWithArgs(GuardMode mode, const HandleArg& handle,
                               const ArgsReader<Args>& readArgs, Body&& body) {
    return RunWindowExportWithArgs(mode, "args", handle, readArgs, kNoArgsCheck,
                                   std::forward<Body>(body));
}

struct ViewLookup {
    platform::ViewRef view;  // null on failure
    std::string reason;
};
ViewLookup ViewFromBuffer(const HandleArg& handle);

struct Found {
    platform::WindowRef window;  // null on failure
    Backdrop* record = nullptr;  // valid only within the current call
    std::string reason;
};
Found Find(const HandleArg& handle);

template <class Args, class Check, class Body>
Result RunWindowExportWithArgs(GuardMode mode, const char* argsStep, const HandleArg& handle,
                               const ArgsReader<Args>& readArgs, Check&& check, Body&& body) {
    return RunWindowExport(mode, "handle", [&](std::string& step) {
        Found found = Find(handle);
        if (!found.record) return FailNew("handle", found.reason);
        step = argsStep;
        Args args = readArgs();
        if (std::optional<Result> failed = check(args, step)) return std::move(*failed);
        step = "handle";
        found = Find(handle);
        if (!found.record) return FailNew(step, found.reason);
        step = argsStep;
        return body(step, args, found);
    });
}

void AddCommon(Result& result, const Backdrop* record, const platform::WindowRef& window);

// The geometry text of the common fields.
std::string GeometryText(const platform::Window& window);

// A Core Animation transaction with implicit actions disabled, committed on every way out.
class QuietTransaction {
  public:
    QuietTransaction();
    // Commits when Commit() was not reached (an exception is under way).
    ~QuietTransaction();
    void Commit();
    QuietTransaction(const QuietTransaction&) = delete;
    QuietTransaction& operator=(const QuietTransaction&) = delete;

  private:
    bool committed_ = false;
};

double Clamp01(double v);

}  // namespace kv
