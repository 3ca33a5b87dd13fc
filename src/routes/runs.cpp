#include "routes/runs.hpp"

#include <algorithm>
#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "http/extract.hpp"
#include "http/response.hpp"
#include "settings/owned_files.hpp"
#include "settings/paths.hpp"
#include "util/cached_read.hpp"
#include "util/env.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/random.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvantel_helper::routes::runs {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view log_target = "orvantel_helper::routes::runs";

std::atomic<std::int64_t> keep_alive_ms{default_keep_alive.count()};
std::atomic<std::int64_t> log_stream_time_ms{default_log_stream_time.count()};


// An unsigned decimal integer as query strings carry it: an optional "+", then digits.
Result<std::uint64_t, std::string> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return tl::unexpected(std::string("cannot parse integer from empty string"));
    if (!util::is_ascii_digits(text))
        return tl::unexpected(std::string("invalid digit found in string"));
    auto value = util::parse_decimal(text);
    if (!value) return tl::unexpected(std::string("number too large to fit in target type"));
    return *value;
}

// The body of POST /runs.
struct CreateRunRequest {
    std::string skill_id;
    std::optional<std::string> slug;
    std::optional<std::uint64_t> version_number;
    std::optional<nlohmann::json> parameters;
    std::optional<std::string> run_id;
};

Result<CreateRunRequest, http::Response> read_create_run(util::ParsedJson const& parsed) {
    http::BodyReader body(parsed);
    CreateRunRequest out;
    out.skill_id = body.required_string("skill_id");
    out.slug = body.optional_string("slug");
    out.version_number = body.optional_u64("version_number");
    out.parameters = body.optional_value("parameters");
    out.run_id = body.optional_string("run_id");
    if (body.failure) return tl::unexpected(std::move(*body.failure));
    return out;
}

// The query of GET /runs/:id: a repeated `token` or `max_bytes`, or a `max_bytes` that is not an
// unsigned integer, is the query reader's 400.
Result<std::optional<std::uint64_t>, http::Response> read_log_query(http::Target const& target) {
    auto const& query = target.query();
    for (auto name : {"token", "max_bytes"})
        if (http::query_count(query, name) > 1)
            return tl::unexpected(http::query_rejection(fmt::format("duplicate field `{}`", name)));
    std::optional<std::uint64_t> max_bytes;
    if (auto text = http::query_param(query, "max_bytes")) {
        auto value = parse_u64(*text);
        if (!value)
            return tl::unexpected(
                http::query_rejection(fmt::format("max_bytes: {}", value.error())));
        max_bytes = *value;
    }
    return max_bytes;
}

// The event loop of one stream; it stops once the client has gone away (the receiver is then
// interrupted, see stream_events).
net::awaitable<void> pump_events(state::RunSubscription& sub, http::StreamWriter& writer,
                                 std::chrono::milliseconds keep_alive) {
    std::string batch;
    for (auto const& event : sub.history) batch += event->sse();
    sub.history = {};
    if (sub.finished) {
        co_await writer.write_last(batch);
        co_return;
    }
    if (!batch.empty() && !co_await writer.write(batch)) co_return;

    auto deadline = Clock::now() + keep_alive;
    for (;;) {
        if (sub.receiver.interrupted()) co_return;
        // Everything ready goes out in one write; a lag report is skipped silently.
        batch.clear();
        bool end = false;
        while (!end) {
            auto received = sub.receiver.try_recv();
            if (!received) break;
            if (auto* event = std::get_if<state::SharedRunEvent>(&*received)) {
                // The done event, or the unknown-run event of a run the registry forgot.
                batch += (*event)->sse();
                end = (*event)->ends_stream();
            } else if (std::holds_alternative<state::broadcast::Closed>(*received)) {
                end = true;
            }
        }
        if (end) {
            co_await writer.write_last(batch);
            co_return;
        }
        if (!batch.empty()) {
            if (!co_await writer.write(batch)) co_return;
            deadline = Clock::now() + keep_alive;
        }

        switch (co_await sub.receiver.wait_until(deadline)) {
        case state::broadcast::WaitStatus::Ready: break;
        case state::broadcast::WaitStatus::TimedOut:
            if (!co_await writer.write(":\n\n")) co_return;
            deadline = Clock::now() + keep_alive;
            break;
        case state::broadcast::WaitStatus::Cancelled: co_return;
        }
    }
}

// {"ok":true,"run_id":…,"stream_token":…}, written directly: building and dumping a JSON object
// cost about 7,000 instructions of each registration.
http::Response created_response(std::string_view run_id, std::string_view stream_token) {
    std::string body;
    body.reserve(run_id.size() + stream_token.size() + 48);
    body.append(R"({"ok":true,"run_id":)");
    util::append_json_string(body, run_id);
    body.append(R"(,"stream_token":)");
    util::append_json_string(body, stream_token);
    body.push_back('}');
    return http::json_text_response(http::beast_http::status::ok, std::move(body));
}

// Keeps the subscription alive for the stream. No temporary is made inside the co_await: GCC 12
// would destroy it twice.
net::awaitable<void> follow_run(std::shared_ptr<state::RunSubscription> sub,
                                http::StreamWriter& writer, std::chrono::milliseconds keep_alive) {
    co_await stream_events(*sub, writer, keep_alive);
}

} // namespace

void set_keep_alive_interval_for_test(std::chrono::milliseconds interval) {
    keep_alive_ms = interval.count();
}

void set_log_stream_time_for_test(std::chrono::milliseconds limit) {
    log_stream_time_ms = limit.count();
}

bool is_valid_run_id(std::string_view id) {
    if (id.empty()) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_';
    });
}

std::size_t log_tail_limit(std::optional<std::uint64_t> max_bytes) {
    if (!max_bytes) return 65536;
    return static_cast<std::size_t>(std::clamp<std::uint64_t>(*max_bytes, 1024, 262144));
}

Result<std::string, LogReadError> read_log_tail(std::filesystem::path const& path,
                                                std::size_t limit, bool cached_only) {
    util::ReadFileOptions options;
    options.regular_only = false; // a log may be a pipe
    options.tail_bytes = limit;
    options.cached_only = cached_only;
    // A pipe or a device is read within a bound, so a link to /dev/zero or a writer that never
    // writes frees the pool thread; what was read by then is the log.
    options.stream_max_bytes = log_stream_max_bytes;
    options.stream_time_limit = std::chrono::milliseconds(log_stream_time_ms.load());
    options.refuse = &settings::is_secret_file;
    auto tail = util::read_file(path, options);
    if (!tail) {
        using Kind = util::ReadFileError::Kind;
        auto const kind = tail.error().kind;
        if (kind == Kind::Refused)
            return tl::unexpected(LogReadError{LogReadError::Kind::Io,
                                               "the log resolves into the secrets directory"});
        return tl::unexpected(LogReadError{kind == Kind::NotFound    ? LogReadError::Kind::NotFound
                                           : kind == Kind::WouldWait ? LogReadError::Kind::WouldWait
                                                                     : LogReadError::Kind::Io,
                                           tail.error().message()});
    }
    return std::move(*tail);
}

std::string log_body(std::string_view tail, std::string_view run_id) {
    std::string body;
    // What the string writer asks for, so the body is allocated once.
    body.reserve(tail.size() + tail.size() / 8 + run_id.size() + run_id.size() / 8 + 128);
    body.append(R"({"log":)");
    util::append_json_string(body, tail);
    body.append(R"(,"ok":true,"run_id":)");
    util::append_json_string(body, run_id);
    body.push_back('}');
    return body;
}

net::awaitable<void> stream_events(state::RunSubscription& subscription,
                                   http::StreamWriter& writer,
                                   std::chrono::milliseconds keep_alive) {
    // The client going away (or sending anything more) interrupts the pump wherever it is, and
    // the stream ends; the subscription then frees the receiver.
    struct Watching {
        http::StreamWriter& writer;
        ~Watching() { writer.stop_watching(); }
    };
    writer.watch_closed([&subscription] { subscription.receiver.interrupt(); });
    Watching watching{writer};
    co_await pump_events(subscription, writer, keep_alive);
}

std::optional<http::Response> check_create_run(http::RequestContext& ctx) {
    auto request = read_create_run(*ctx.json_outline);
    if (!request) return std::move(request.error());
    return std::nullopt;
}

net::awaitable<http::Reply> create_run(http::RequestContext& ctx) {
    auto request = read_create_run(*ctx.json);
    if (!request) co_return std::move(request.error());
    auto& skill_id = request->skill_id;
    auto& slug = request->slug;
    auto& version_number = request->version_number;
    auto& parameters = request->parameters;
    auto& requested_id = request->run_id;

    if (util::is_blank(skill_id)) co_return http::common::error(400, "missing_skill_id");

    std::string run_id;
    if (requested_id && !requested_id->empty()) {
        if (!is_valid_run_id(*requested_id)) co_return http::common::error(400, "invalid_run_id");
        run_id = std::move(*requested_id);
        // Keeps the common duplicate cheap; a generated id (128 random bits) is never one.
        if (ctx.state.get_run(run_id)) co_return http::common::error(409, "run_already_exists");
    } else {
        run_id = "run-" + util::random_hex(16);
    }

    if (slug && util::is_blank(*slug)) slug.reset();
    if (slug)
        log::debug(log_target, "run {}: skill markdown target {}", run_id,
                   settings::skill_markdown(*slug).native());

    auto stream_token = "st-" + util::random_hex(24);
    state::ActiveRun run;
    run.run_id = run_id;
    run.skill_id = std::move(skill_id);
    run.slug = std::move(slug);
    run.version = version_number ? std::to_string(*version_number) : std::string();
    if (parameters) run.parameters = util::dump_compact(*parameters);
    run.started_at = util::rfc3339_millis(std::chrono::system_clock::now());
    run.status = state::RunStatus::Running;
    // This check decides a race.
    if (!ctx.state.insert_run_if_absent(std::move(run), state::RunStream(stream_token)))
        co_return http::common::error(409, "run_already_exists");
    co_return created_response(run_id, stream_token);
}

std::optional<http::Response> check_get_run(http::RequestContext& ctx) {
    if (auto query = read_log_query(ctx.target); !query) return std::move(query.error());
    return check_run_id(ctx);
}

std::optional<http::Response> check_run_id(http::RequestContext& ctx) {
    if (!is_valid_run_id(ctx.params.id)) return http::common::error(400, "invalid_run_id");
    return std::nullopt;
}

net::awaitable<http::Reply> get_run(http::RequestContext& ctx) {
    auto max_bytes = read_log_query(ctx.target);
    if (!max_bytes) co_return std::move(max_bytes.error());
    auto const& run_id = ctx.params.id;
    auto path = settings::run_log(run_id);
    auto limit = log_tail_limit(*max_bytes);
    auto read = [&path, &run_id, limit](bool cached_only) {
        return read_log_tail(path, limit, cached_only).map([&](std::string tail) {
            return log_body(tail, run_id);
        });
    };
    // A log the kernel holds in its caches (the usual case: it was just written) is read on this
    // thread; a read that would wait for the disk, or a log that is a pipe, goes to the pool, and
    // its body is written there.
    auto body = co_await util::read_cached_else_pool(read);
    if (!body) {
        if (body.error().kind == LogReadError::Kind::NotFound)
            co_return http::common::error(404, "run_log_not_found");
        log::warn(log_target, "run log read error for {}: {}", run_id, body.error().message);
        co_return http::common::error(400, "run_log_error");
    }
    co_return http::json_text_response(http::beast_http::status::ok, std::move(*body));
}

net::awaitable<http::Reply> delete_run(http::RequestContext& ctx) {
    auto const& run_id = ctx.params.id;

    auto outcome = ctx.state.cancel_run(run_id);
    switch (outcome.kind) {
    case state::CancelOutcome::Kind::NotFound: co_return http::common::error(404, "unknown_run");
    case state::CancelOutcome::Kind::Cancelled:
        co_return http::json_response(
            http::beast_http::status::ok,
            nlohmann::json{{"ok", true}, {"run_id", run_id}, {"status", "cancelled"}});
    case state::CancelOutcome::Kind::AlreadyTerminal: break;
    }
    co_return http::json_response(http::beast_http::status::ok,
                                  nlohmann::json{{"already_terminal", true},
                                                 {"ok", true},
                                                 {"run_id", run_id},
                                                 {"status", state::wire_name(outcome.status)}});
}

net::awaitable<http::Reply> run_events(http::RequestContext& ctx) {
    auto const& run_id = ctx.params.id;
    auto subscription = ctx.state.subscribe_run(run_id);
    if (!subscription) {
        // A token never matches an unregistered run, so this is a trusted sender (or a token
        // holder whose run the registry forgot since admission: the same event tells it so).
        co_return http::EventStream{[](http::StreamWriter& writer) -> net::awaitable<void> {
            co_await writer.write_last(state::unknown_run_event()->sse());
        }};
    }
    auto shared = std::make_shared<state::RunSubscription>(std::move(*subscription));
    auto keep_alive = std::chrono::milliseconds(keep_alive_ms.load());
    co_return http::EventStream{[shared, keep_alive](http::StreamWriter& writer) {
        return follow_run(shared, writer, keep_alive);
    }};
}

} // namespace orvantel_helper::routes::runs
