#pragma once

#include <array>
#include <string_view>

// Values fixed at build time. A packager overrides them with the CMake cache variables of the same
// names; nothing else in the code spells them out. Every layer may read them, so they live here.
namespace orvantel_helper::util {

inline constexpr std::string_view version = ORVANTEL_VERSION;

// The product's web application origins, trusted by CORS and by the request guard.
inline constexpr std::array<std::string_view, 2> web_app_origins = {
    ORVANTEL_WEB_APP_ORIGIN_PRIMARY, ORVANTEL_WEB_APP_ORIGIN_SECONDARY};

inline constexpr std::string_view default_api_base_url = ORVANTEL_DEFAULT_API_URL;

inline constexpr std::string_view default_bind_addr = "127.0.0.1:7842";

} // namespace orvantel_helper::util
