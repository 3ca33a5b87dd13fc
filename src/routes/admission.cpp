#include "routes/admission.hpp"

#include "http/extract.hpp"
#include "http/sender.hpp"
#include "settings/guard.hpp"
#include "util/text.hpp"

namespace orvantel_helper::routes {

namespace {

// The `token` query parameter equals the stream token of the run named by the path; every byte is
// compared whatever the outcome. A token of one run never admits a request for another.
bool stream_token_matches(http::RequestContext const& ctx) {
    auto presented = http::query_param(http::query_pairs(ctx.request), "token");
    if (!presented) return false;
    auto expected = ctx.state.run_stream_token(ctx.params.id);
    return expected && util::constant_time_equal(*expected, *presented);
}

// A trusted sender (http::is_trusted_sender): a loopback client socket of the daemon's own OS user
// whose Origin (or, without one, Host, Sec-Fetch-Site and Referer) names the user's own pages. The
// kernel is asked last: only requests the header checks admit pay for its lookups.
bool trusted_sender(http::RequestContext const& ctx) {
    return http::is_trusted_sender(ctx.request, ctx.peer, ctx.sender);
}

// The pairing token, or else a trusted sender.
bool guarded(http::RequestContext const& ctx) {
    return settings::has_valid_pairing_token(ctx.state, ctx.request) || trusted_sender(ctx);
}

} // namespace

bool admit(http::Admission admission, http::RequestContext const& ctx) {
    using http::Admission;
    switch (admission) {
    case Admission::Open: return true;
    case Admission::PairingToken: return settings::has_valid_pairing_token(ctx.state, ctx.request);
    case Admission::Guard: return guarded(ctx);
    case Admission::StreamToken: return stream_token_matches(ctx) || trusted_sender(ctx);
    case Admission::StreamTokenOrGuard: return stream_token_matches(ctx) || guarded(ctx);
    }
    return false;
}

} // namespace orvantel_helper::routes
