#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "native/native_runtime.hpp"
#include "util/result.hpp"

namespace orvantel_helper::native {

// A loaded native framework as start-up sees it: the runtime handle, and the application event
// loop that must run on the main thread (its exit code, or the text of why it cannot run).
struct LoadedFramework {
    std::shared_ptr<NativeRuntime> runtime;
    std::function<Result<int, std::string>()> run_event_loop;
};

// Finds and loads the native framework; nothing when it is absent or cannot be loaded.
std::optional<LoadedFramework> load_framework();

} // namespace orvantel_helper::native
