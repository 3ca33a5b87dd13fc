/*
 * Trades a one-time code for a pairing token over the state's cloud client. exchange_pairing hands
 * exchange_pairing_blocking to the blocking pool. That function builds the URL and compact JSON
 * body, posts them and sorts failures into three kinds: transport failures become Network, a
 * status outside 2xx becomes Status with the body, and an unparsable 2xx answer becomes
 * InvalidResponse with the reader's message.
 */
#include "cloud/pairing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/blocking_pool.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/json_object_reader.hpp"
#include "util/text.hpp"

namespace orvantel_helper::cloud {

namespace {

constexpr std::string_view exchange_path = "/api/v1/auth/pairings/exchange";

} // namespace

std::string CloudError::display() const {
    // The message is, or may quote, the cloud's answer (up to 1 MiB): a log line carries its start.
    auto quoted = util::quote_for_log(message);
    switch (kind) {
    case Kind::Network: return "network error: " + quoted;
    case Kind::Status: return fmt::format("cloud returned {}: {}", status, quoted);
    case Kind::InvalidResponse: return "invalid response: " + quoted;
    }
    // Reached only for a Kind value outside the three enumerators.
    return quoted;
}

std::string default_device_name() {
    auto name = util::env_text("HOSTNAME");
    // An empty HOSTNAME counts as unset.
    if (name && !name->empty()) return std::move(*name);
    return "Orvantel on Mac";
}

std::string exchange_url(std::string_view api_base_url) {
    while (!api_base_url.empty() && api_base_url.back() == '/') api_base_url.remove_suffix(1);
    return std::string(api_base_url) + std::string(exchange_path);
}

std::string exchange_body(std::string_view otc, std::string_view device_name) {
    // nlohmann::json keeps object keys sorted, so "device_name" always comes before "otc".
    return util::dump_compact(nlohmann::json{{"device_name", device_name}, {"otc", otc}});
}

Result<ExchangeResult, std::string> parse_exchange_result(std::string_view body) {
    auto parsed = util::parse_json(body);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    util::JsonObjectReader reader(*parsed);
    // A repeat of any of these four keys makes the reader fail; other keys may repeat.
    reader.refuse_repeated({"token", "email", "pairing_id", "already_paired"});
    auto failed = [&] { return tl::unexpected(util::describe(*reader.failure())); };

    ExchangeResult result;
    result.token = reader.required_string("token");
    // Checked before the blank test, so a missing or non-string token reports the reader's message
    // instead.
    if (reader.failure()) return failed();
    // Storing a blank token would report success while the helper stays unpaired.
    if (util::is_blank(result.token)) return tl::unexpected(std::string("token is empty"));
    result.email = reader.optional_string("email");
    result.pairing_id = reader.optional_string("pairing_id");
    // An absent flag reads as false.
    result.already_paired = reader.optional_bool("already_paired").value_or(false);
    // One check covers all three optional reads.
    if (reader.failure()) return failed();
    return result;
}

Result<ExchangeResult, CloudError> exchange_pairing_blocking(state::AppState const& state,
                                                             std::string const& otc,
                                                             std::string const& device_name,
                                                             ExchangeLimits limits) {
    util::HttpRequest request;
    request.method = "POST";
    request.url = exchange_url(state.api_base_url());
    request.headers = {{"Content-Type", "application/json"}};
    request.body = exchange_body(otc, device_name);
    request.connect_timeout = limits.connect;
    request.timeout = limits.whole;
    request.max_response_bytes = max_exchange_response_bytes;

    auto response = state.cloud_client()->perform(request);
    // Any failure from perform, whatever its cause, becomes a Network error carrying the client's
    // message.
    if (!response) return tl::unexpected(CloudError::network(std::move(response.error().message)));
    // Converted once, so a Status error quotes the same text that a 2xx answer would be parsed
    // from.
    auto text = util::utf8_lossy(response->body);
    // Only 200 through 299 count as success; a redirect such as 302 is a Status error.
    if (response->status < 200 || response->status > 299)
        return tl::unexpected(
            CloudError::http_status(static_cast<std::uint16_t>(response->status), std::move(text)));
    auto result = parse_exchange_result(text);
    if (!result) return tl::unexpected(CloudError::invalid_response(std::move(result.error())));
    return std::move(*result);
}

boost::asio::awaitable<Result<ExchangeResult, CloudError>>
exchange_pairing(state::AppState state, std::string otc, std::string device_name,
                 ExchangeLimits limits) {
    // The lambda captures by reference, which works because the parameters live in the coroutine
    // frame, and that frame stays alive while this co_await is pending.
    co_return co_await util::BlockingPool::instance().run(
        [&] { return exchange_pairing_blocking(state, otc, device_name, limits); });
}

} // namespace orvantel_helper::cloud
