#include "native/framework_loader.hpp"

namespace orvantel_helper::native {

// Framework loading is not built yet: the stub always serves.
std::optional<LoadedFramework> load_framework() { return std::nullopt; }

} // namespace orvantel_helper::native
