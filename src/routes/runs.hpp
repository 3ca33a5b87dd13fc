#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/types.hpp"
#include "state/run_stream.hpp"
#include "util/result.hpp"

// The runs API: register, cancel, read the log tail, follow the events.
namespace orvantel_helper::routes::runs {

boost::asio::awaitable<http::Reply> create_run(http::RequestContext& ctx);

// The checks made before admission: the body of POST; the query and the run id of GET; the run id
// of DELETE.
std::optional<http::Response> check_create_run(http::RequestContext& ctx);
// The members of the POST body, as its check reads them.
inline constexpr std::string_view create_run_members[] = {"skill_id", "slug", "version_number",
                                                          "parameters", "run_id"};
std::optional<http::Response> check_get_run(http::RequestContext& ctx);
std::optional<http::Response> check_run_id(http::RequestContext& ctx);

boost::asio::awaitable<http::Reply> get_run(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> delete_run(http::RequestContext& ctx);
boost::asio::awaitable<http::Reply> run_events(http::RequestContext& ctx);

// A keep-alive comment is sent on an event stream after this long without an event.
inline constexpr std::chrono::milliseconds default_keep_alive = std::chrono::seconds(15);

// The keep-alive interval of event streams opened from now on; tests shorten it.
void set_keep_alive_interval_for_test(std::chrono::milliseconds interval);

// A run log that is a pipe or a device is read for at most this long and this many bytes.
inline constexpr std::chrono::milliseconds default_log_stream_time = std::chrono::seconds(2);
inline constexpr std::size_t log_stream_max_bytes = 16 * 1024 * 1024;

// The time bound of such reads from now on; tests shorten it.
void set_log_stream_time_for_test(std::chrono::milliseconds limit);

// Non-empty, and only ASCII letters, digits, "-" and "_": such an id is its own file name.
bool is_valid_run_id(std::string_view id);

// The byte limit of a log tail: 65536 when max_bytes is absent, else max_bytes within
// 1024..262144.
std::size_t log_tail_limit(std::optional<std::uint64_t> max_bytes);

struct LogReadError {
    enum class Kind { NotFound, Io, WouldWait };
    Kind kind = Kind::Io;
    std::string message; // the operating system's text, "… (os error N)"
    bool would_wait() const { return kind == Kind::WouldWait; }
};

// The last `limit` bytes of the file (all of it when shorter), exactly as reading the whole file
// and cutting would give them. A regular file is read from `size - limit` on, so the cost does not
// depend on its size; anything else is read within the bounds above, keeping only a bounded tail.
// A log that resolves into the secrets directory (a link, or a hard link of a token) is an Io
// failure: an unreadable log. Blocking, unless
// `cached_only` (see util::ReadFileOptions): then it fails with WouldWait rather than wait.
Result<std::string, LogReadError> read_log_tail(std::filesystem::path const& path,
                                                std::size_t limit, bool cached_only = false);

// The body of GET /runs/:id: {"log":…,"ok":true,"run_id":…}, the bytes util::dump_compact writes
// for that object with utf8_lossy(tail) as its log, written directly (see util::append_json_string).
std::string log_body(std::string_view tail, std::string_view run_id);

// Writes a subscription as server-sent events: the history, then (unless the run had finished)
// the live events until a done event or the channel's close, with a keep-alive comment after
// `keep_alive` without an event. Missed (lagged) events are skipped. It returns early when the
// client goes away or a write fails. The subscription must outlive the call.
boost::asio::awaitable<void> stream_events(state::RunSubscription& subscription,
                                           http::StreamWriter& writer,
                                           std::chrono::milliseconds keep_alive);

} // namespace orvantel_helper::routes::runs
