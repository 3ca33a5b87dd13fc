#include "routes/admission.hpp"

#include <boost/beast/http/field.hpp>

#include "http/sender.hpp"
#include "settings/auth.hpp"
#include "util/text.hpp"

namespace orvantel_helper::routes {

namespace {

// The `token` query parameter equals the stream token of the run named by the path; every byte is
// compared whatever the outcome. A token of one run never admits a request for another.
bool stream_token_matches(http::RequestContext const& ctx) {
    auto presented = http::query_param(ctx.target.query(), "token");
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

// The bearer token equals the pairing token; compared in constant time once the lengths agree.
boost::asio::awaitable<bool> holds_pairing_token(http::RequestContext const& ctx) {
    auto const presented = bearer_token(ctx.request);
    if (!presented) co_return false;
    // The thread's copy of the token: no lock and no copy per request.
    if (auto const& expected = ctx.state.credentials().pairing_token)
        co_return !expected->empty() && util::constant_time_equal(*expected, *presented);
    // Unpaired in memory: a token stored by other means since start-up still counts.
    auto const stored = co_await settings::read_token_without_blocking();
    co_return stored && !stored->empty() && util::constant_time_equal(*stored, *presented);
}

// The pairing token, or else a trusted sender. (Each co_await is a statement of its own: GCC 12
// miscompiles one inside a condition.)
boost::asio::awaitable<bool> guarded(http::RequestContext const& ctx) {
    bool const token = co_await holds_pairing_token(ctx);
    co_return token || trusted_sender(ctx);
}

} // namespace

std::optional<std::string_view> bearer_token(http::Request const& request) {
    auto it = request.find(boost::beast::http::field::authorization);
    if (it == request.end()) return std::nullopt;
    auto const value = std::string_view(it->value());
    if (!http::is_printable_header_text(value)) return std::nullopt;
    if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return std::nullopt;
    auto token = util::trim_blanks(value.substr(7));
    if (token.empty()) return std::nullopt;
    return token;
}

boost::asio::awaitable<bool> admit(http::Admission admission, http::RequestContext const& ctx) {
    using http::Admission;
    bool admitted = false;
    if (admission == Admission::Open) {
        admitted = true;
    } else if (admission == Admission::PairingToken) {
        admitted = co_await holds_pairing_token(ctx);
    } else if (admission == Admission::Guard) {
        admitted = co_await guarded(ctx);
    } else if (admission == Admission::StreamToken) {
        admitted = stream_token_matches(ctx) || trusted_sender(ctx);
    } else if (admission == Admission::StreamTokenOrGuard) {
        admitted = stream_token_matches(ctx);
        if (!admitted) admitted = co_await guarded(ctx);
    }
    co_return admitted;
}

} // namespace orvantel_helper::routes
