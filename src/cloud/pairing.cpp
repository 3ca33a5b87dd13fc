#include "cloud/pairing.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "util/blocking_pool.hpp"
#include "util/env.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace orvantel_helper::cloud {

namespace {

constexpr std::string_view exchange_path = "/api/v1/auth/pairings/exchange";

// Reads one optional member that must be a string or null.
Result<std::optional<std::string>, std::string> optional_string(nlohmann::json const& object,
                                                                std::string const& key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    if (!it->is_string())
        return tl::unexpected(fmt::format("{}: invalid type: {}, expected a string", key,
                                          util::json_type_name(*it)));
    return std::optional<std::string>(it->get<std::string>());
}

} // namespace

std::string CloudError::display() const {
    switch (kind) {
    case Kind::Network: return "network error: " + message;
    case Kind::Status: return fmt::format("cloud returned {}: {}", status, message);
    case Kind::InvalidResponse: return "invalid response: " + message;
    }
    return message;
}

std::string default_device_name() {
    auto name = util::env_text("HOSTNAME");
    if (name && !name->empty()) return std::move(*name);
    return "Orvantel on Mac";
}

std::string exchange_url(std::string_view api_base_url) {
    while (!api_base_url.empty() && api_base_url.back() == '/') api_base_url.remove_suffix(1);
    return std::string(api_base_url) + std::string(exchange_path);
}

std::string exchange_body(std::string_view otc, std::string_view device_name) {
    return util::dump_compact(nlohmann::json{{"device_name", device_name}, {"otc", otc}});
}

Result<ExchangeResult, std::string> parse_exchange_result(std::string_view body) {
    auto parsed = util::parse_json(body);
    if (!parsed) return tl::unexpected(std::move(parsed.error()));
    auto const& value = parsed->value;
    if (!value.is_object())
        return tl::unexpected(fmt::format("invalid type: {}, expected a map",
                                          util::json_type_name(value)));
    for (auto key : {"token", "email", "pairing_id", "already_paired"})
        if (parsed->repeated_keys.contains(key))
            return tl::unexpected(fmt::format("duplicate field `{}`", key));

    ExchangeResult result;
    auto token = value.find("token");
    if (token == value.end()) return tl::unexpected(std::string("missing field `token`"));
    if (!token->is_string())
        return tl::unexpected(fmt::format("token: invalid type: {}, expected a string",
                                          util::json_type_name(*token)));
    result.token = token->get<std::string>();
    // Storing a blank token would report success while the helper stays unpaired.
    if (util::is_blank(result.token)) return tl::unexpected(std::string("token is empty"));

    auto email = optional_string(value, "email");
    if (!email) return tl::unexpected(std::move(email.error()));
    result.email = std::move(*email);
    auto pairing_id = optional_string(value, "pairing_id");
    if (!pairing_id) return tl::unexpected(std::move(pairing_id.error()));
    result.pairing_id = std::move(*pairing_id);

    if (auto it = value.find("already_paired"); it != value.end() && !it->is_null()) {
        if (!it->is_boolean())
            return tl::unexpected(fmt::format("already_paired: invalid type: {}, expected a boolean",
                                              util::json_type_name(*it)));
        result.already_paired = it->get<bool>();
    }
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
    if (!response) return tl::unexpected(CloudError::network(std::move(response.error().message)));
    auto text = util::utf8_lossy(response->body);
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
    co_return co_await util::BlockingPool::instance().run(
        [&] { return exchange_pairing_blocking(state, otc, device_name, limits); });
}

} // namespace orvantel_helper::cloud
