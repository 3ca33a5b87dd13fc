/*
 * Wraps FrameworkRuntime::load into a LoadedFramework, whose event-loop function keeps the runtime
 * alive through its captured shared pointer and narrows the exit code to int.
 */
#include "native/framework_loader.hpp"

#include "native/framework_runtime.hpp"

namespace orvantel_helper::native {

std::optional<LoadedFramework> load_framework() {
    auto framework = FrameworkRuntime::load();
    if (!framework) return std::nullopt;
    LoadedFramework loaded;
    loaded.runtime = framework;
    loaded.run_event_loop = [framework]() -> Result<int, std::string> {
        auto code = framework->run_event_loop();
        if (!code) return tl::unexpected(std::move(code.error()));
        return static_cast<int>(*code);
    };
    return loaded;
}

} // namespace orvantel_helper::native
