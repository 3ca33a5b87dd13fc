#pragma once

#include <string_view>

namespace orvantel_helper::http {

// The Host values a daemon listening on loopback answers to: localhost or a name ending in
// ".localhost" (any case, one trailing dot allowed), an IPv4 address in 127.0.0.0/8, or [::1] or
// [::ffff:127.x.y.z] (no zone), each with an optional port of digits. Anything else, the empty
// value and 0.0.0.0 included, is a name a rebound DNS entry or a misdirected client may carry.
bool is_local_host(std::string_view host);

} // namespace orvantel_helper::http
