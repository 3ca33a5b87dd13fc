/*
 * Runs the browser sign-in. start makes a random state, registers it with the app state and
 * returns it with a callback URL built from the listening endpoint. callback consumes that state,
 * exchanges the one-time code for a pairing token, stores the token and answers with a small HTML
 * page. Every outcome of callback is a page built by page, whose message passes through
 * escape_html. The desktop app is brought forward only on the two success pages.
 */
#include "routes/auth_callback.hpp"

#include <boost/beast/http/field.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cloud/pairing.hpp"
#include "http/extract.hpp"
#include "http/response.hpp"
#include "native/native_runtime.hpp"
#include "settings/store.hpp"
#include "util/blocking_pool.hpp"
#include "util/log.hpp"
#include "util/random.hpp"

namespace orvantel_helper::routes::auth_callback {

namespace {

constexpr std::string_view target = "orvantel_helper::routes::auth_callback";

constexpr std::string_view page_prefix =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Orvantel</title></head>"
    "<body style=\"font-family:-apple-system,system-ui,sans-serif;padding:2rem\">"
    "<h1>Orvantel</h1><p>";
constexpr std::string_view page_suffix = "</p></body></html>";
// The prefix length is pinned, so any edit to the prefix fails to compile until this count is
// changed to match.
static_assert(page_prefix.size() == 173);

constexpr std::string_view missing_parameters = "Missing sign-in parameters.";
constexpr std::string_view not_verified = "Sign-in could not be verified. Please try again.";
constexpr std::string_view already_signed_in =
    "This device is already signed in. You can return to Orvantel.";
constexpr std::string_view exchange_failed =
    "Sign-in failed or expired. Please try again from Orvantel.";
constexpr std::string_view store_failed = "Could not save the sign-in on this device.";
constexpr std::string_view signed_in = "This device is signed in. You can return to Orvantel.";

// Brings the desktop application forward; the outcome does not change the page.
boost::asio::awaitable<void> reveal_app(state::AppState const& state) {
    auto runtime = state.runtime();
    // The runtime is held in a local so the closure can capture it by reference while the frame
    // waits; the reveal result is discarded.
    co_await util::BlockingPool::instance().run([&runtime] { (void)runtime->reveal_app(); });
}

} // namespace

std::string escape_html(std::string_view text) {
    std::string out;
    // The output is at least as long as the input; each escaped character grows it past this
    // reserve.
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

http::Response page(std::uint16_t status, std::string_view message) {
    // 11 is HTTP/1.1 in Beast's version numbering.
    http::Response res{static_cast<http::beast_http::status>(status), 11};
    res.set(http::beast_http::field::content_type, "text/html; charset=utf-8");
    res.body() = fmt::format("{}{}{}", page_prefix, escape_html(message), page_suffix);
    res.content_length(res.body().size());
    return res;
}

std::string callback_url(boost::asio::ip::tcp::endpoint const& listening) {
    auto address = listening.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    std::string host;
    if (address.is_v4()) {
        host = address.is_unspecified() ? "127.0.0.1" : address.to_string();
    } else if (address.is_unspecified()) {
        host = "[::1]";
    } else {
        // A zone index is written "%25<zone>" inside a URL.
        auto text = address.to_string();
        if (auto pct = text.find('%'); pct != std::string::npos) text.replace(pct, 1, "%25");
        host = "[" + text + "]";
    }
    return fmt::format("http://{}:{}/auth/callback", host, listening.port());
}

boost::asio::awaitable<http::Reply> callback(http::RequestContext& ctx) {
    auto const& query = ctx.target.query();
    auto otc = http::query_param(query, "otc");
    auto state_value = http::query_param(query, "state");
    if (!otc || otc->empty() || !state_value || state_value->empty())
        co_return page(400, missing_parameters);

    // Consumed here whatever happens next, so a state value is accepted once.
    if (!ctx.state.take_auth_state(*state_value)) co_return page(403, not_verified);

    // A device already paired does not exchange the code; the state is already spent, and the app
    // is brought forward as after a sign-in.
    if (ctx.state.is_paired()) {
        co_await reveal_app(ctx.state);
        co_return page(200, already_signed_in);
    }

    auto device_name = cloud::default_device_name();
    auto exchanged =
        co_await cloud::exchange_pairing(ctx.state, std::move(*otc), std::move(device_name));
    if (!exchanged) {
        // The cause goes only to the log; the page shows a fixed message.
        log::warn(target, "auth callback: exchange failed: {}", exchanged.error().display());
        co_return page(400, exchange_failed);
    }

    // The app comes forward and the success page is shown only after the token is stored.
    auto stored = co_await settings::store_pairing(ctx.state, exchanged->token);
    if (!stored) {
        log::error(target, "auth callback: failed to store token: {}", stored.error().message);
        co_return page(500, store_failed);
    }

    co_await reveal_app(ctx.state);
    co_return page(200, signed_in);
}

boost::asio::awaitable<http::Reply> start(http::RequestContext& ctx) {
    // A fresh state for each start; callback accepts each one at most once, since take_auth_state
    // consumes it.
    auto state_value = util::random_hex(32);
    ctx.state.add_auth_state(state_value);
    co_return http::json_response(http::beast_http::status::ok,
                                  nlohmann::json{{"callback_url", callback_url(ctx.listening)},
                                                 {"ok", true},
                                                 {"state", state_value}});
}

} // namespace orvantel_helper::routes::auth_callback
