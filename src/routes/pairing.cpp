/*
 * Handles pairing: check_pair validates the POST /pair body from the outline before admission,
 * then pair reads it again from the full JSON, trades the one-time code with the cloud, stores the
 * returned token and answers with the account email. pair_status reports the paired and
 * gateway-configured flags from one of four prebuilt bodies.
 */
#include "routes/pairing.hpp"

#include <array>

#include <nlohmann/json.hpp>

#include "cloud/pairing.hpp"
#include "http/extract.hpp"
#include "http/response.hpp"
#include "settings/store.hpp"
#include "state/runner_auth.hpp"
#include "util/build_settings.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace orvantel_helper::routes::pairing {

namespace {

constexpr std::string_view target = "orvantel_helper::routes::pairing";

// Sent both when the state is already paired before any exchange and when the exchange itself
// reports the device as already paired.
http::Response already_paired() {
    return http::json_response(http::beast_http::status::ok,
                               nlohmann::json{{"already_paired", true}, {"ok", true}});
}

} // namespace

namespace {

// The body of POST /pair.
struct PairRequest {
    std::string otc;
    std::optional<std::string> device_name;
};

Result<PairRequest, http::Response> read_pair_request(util::ParsedJson const& body) {
    http::BodyReader reader(body);
    PairRequest out;
    out.otc = reader.required_string("otc");
    out.device_name = reader.optional_string("device_name");
    // Both members are read before the failure is checked, and the reader's stored rejection
    // becomes the error response.
    if (reader.failure) return tl::unexpected(std::move(*reader.failure));
    return out;
}

} // namespace

std::optional<http::Response> check_pair(http::RequestContext& ctx) {
    // Reads the outline with the same member rules that pair applies later; only the rejection, if
    // any, is kept.
    auto request = read_pair_request(*ctx.json_outline);
    if (!request) return std::move(request.error());
    return std::nullopt;
}

// Admitted by the request guard: without it any web page could pair the machine to someone
// else's account.
boost::asio::awaitable<http::Reply> pair(http::RequestContext& ctx) {
    auto request = read_pair_request(*ctx.json);
    if (!request) co_return std::move(request.error());
    auto& otc = request->otc;
    auto& device_name = request->device_name;

    // Checked after the body is read, so a malformed body is rejected even on a paired machine,
    // and before the exchange, so no exchange is attempted then.
    if (ctx.state.is_paired()) co_return already_paired();

    // A missing or blank device name falls back to cloud::default_device_name().
    auto name = device_name && !util::is_blank(*device_name) ? std::move(*device_name)
                                                               : cloud::default_device_name();
    auto exchanged = co_await cloud::exchange_pairing(ctx.state, std::move(otc), std::move(name));
    if (!exchanged) {
        log::warn(target, "pairing exchange failed: {}", exchanged.error().display());
        co_return http::error_with_ok(400, "pairing_failed");
    }

    // The token is stored even when the exchange reports an existing pairing; a storing failure
    // answers 400 "token_store_failed".
    auto stored = co_await settings::store_pairing(ctx.state, exchanged->token);
    if (!stored) {
        log::error(target, "failed to store pairing token: {}", stored.error().message);
        co_return http::error_with_ok(400, "token_store_failed");
    }

    if (exchanged->already_paired) co_return already_paired();
    // A missing email becomes JSON null, so the "email" member is always present.
    nlohmann::json email = exchanged->email ? nlohmann::json(*exchanged->email) : nlohmann::json();
    co_return http::json_response(http::beast_http::status::ok,
                                  nlohmann::json{{"email", std::move(email)}, {"ok", true}});
}

namespace {

// The four possible bodies, written once; the answer reads the thread's copy of the credentials,
// so it takes no lock (as /health).
http::Response pair_status_response(state::AppState const& state) {
    static auto const bodies = [] {
        std::array<std::string, 4> out;
        // Bit 0 of the index sets ai_gateway_configured and bit 1 sets paired; index 2, for
        // example, is paired without a configured gateway.
        for (int i = 0; i < 4; ++i)
            out[static_cast<std::size_t>(i)] =
                util::dump_compact(nlohmann::json{{"ai_gateway_configured", (i & 1) != 0},
                                                  {"paired", (i & 2) != 0},
                                                  {"version", util::version}});
        return out;
    }();
    auto const& credentials = state.credentials();
    // A present but empty token counts as not paired.
    bool const paired = credentials.pairing_token && !credentials.pairing_token->empty();
    bool const configured =
        state::runner_configured(credentials.pairing_token, credentials.ai_gateway);
    // The index is rebuilt from the same bits: paired and configured gives 1 | 2 = 3.
    return http::json_text_response(http::beast_http::status::ok,
                                    bodies[(configured ? 1u : 0u) | (paired ? 2u : 0u)]);
}

} // namespace

boost::asio::awaitable<http::Reply> pair_status(http::RequestContext& ctx) {
    co_return pair_status_response(ctx.state);
}

} // namespace orvantel_helper::routes::pairing
