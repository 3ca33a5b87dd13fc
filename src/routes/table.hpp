#pragma once

#include <span>

#include "http/router.hpp"

namespace orvantel_helper::routes {

// The complete route table, in registration order; the only place routes are registered.
std::span<http::Route const> table();

} // namespace orvantel_helper::routes
