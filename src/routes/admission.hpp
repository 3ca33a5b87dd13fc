#pragma once

#include "http/types.hpp"

// The admission column of the route table, decided from the request's credentials: the pairing
// token, the run's stream token, and the trusted sender (the sender check, and a client of the
// daemon's own OS user).
namespace orvantel_helper::routes {

// True when the request is admitted under `admission`. Stream tokens are read from the `token`
// query parameter and matched against the run of the `:id` capture.
bool admit(http::Admission admission, http::RequestContext const& ctx);

} // namespace orvantel_helper::routes
