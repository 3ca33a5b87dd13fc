#pragma once

#include <span>

#include "http/router.hpp"

namespace orvantel_helper::routes {

// The complete route table, in registration order, with the admission of each route; the only
// place routes are registered.
http::RouteTable table();

} // namespace orvantel_helper::routes
