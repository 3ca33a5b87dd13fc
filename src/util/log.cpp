#include "util/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <cerrno>
#include <unistd.h>

#include "util/env.hpp"
#include "util/json.hpp"
#include "util/line_builder.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvantel_helper::log {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<Level> parse_level(std::string_view text) {
    constexpr std::pair<std::string_view, Level> names[] = {
        {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
        {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off}};
    for (auto const& [name, level] : names)
        if (util::equals_ignoring_ascii_case(text, name)) return level;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == ':' || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

std::string_view level_name(Level level) {
    switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: break;
    }
    return "OFF";
}

std::string_view level_color(Level level) {
    switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    case Level::Error: return "\x1b[31m";
    case Level::Off: break;
    }
    return "";
}

// Writes one complete line with a single write(2) and no lock: the kernel keeps the bytes of one
// write together (on a pipe up to PIPE_BUF; on a file under its own offset lock), so lines of
// concurrent threads never interleave and never wait on each other in user space.
// A line that cannot be written is dropped, never retried: a pipe whose reader has gone (EPIPE;
// SIGPIPE is ignored from the start of main) or a full disk must not hold up the request that
// logs, and there is nowhere else to report it.
void write_line(std::string_view line) {
    while (!line.empty()) {
        auto n = ::write(STDERR_FILENO, line.data(), line.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        line.remove_prefix(static_cast<std::size_t>(n));
    }
}

void append(std::string& out, std::string_view text) { out.append(text); }
inline void append(util::LineBuilder& out, std::string_view text) { out.append(text); }

template <class Out>
void append_text_line(Out& out, std::chrono::system_clock::time_point t, Level level,
                      std::string_view target, std::string_view message, bool color) {
    char stamp[32];
    std::string_view stamp_text(stamp, util::write_rfc3339_micros(t, stamp));
    auto name = level_name(level);
    std::string_view pad = name.size() >= 5 ? "" : std::string_view("     ").substr(name.size());
    if (color) {
        append(out, "\x1b[2m");
        append(out, stamp_text);
        append(out, "\x1b[0m ");
        append(out, level_color(level));
        append(out, pad);
        append(out, name);
        append(out, "\x1b[0m \x1b[2m");
        append(out, target);
        append(out, ":\x1b[0m ");
    } else {
        append(out, stamp_text);
        out.push_back(' ');
        append(out, pad);
        append(out, name);
        out.push_back(' ');
        append(out, target);
        append(out, ": ");
    }
    append(out, message);
}

struct Logger {
    Config config;
};

std::mutex install_mutex;
std::atomic<Logger*> current{nullptr};

} // namespace

std::optional<std::vector<Directive>> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    while (true) {
        auto comma = text.find(',');
        auto piece = trim(text.substr(0, comma));
        if (!piece.empty()) {
            auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                if (auto level = parse_level(piece)) {
                    out.push_back({"", *level});
                } else if (valid_target(piece)) {
                    out.push_back({std::string(piece), Level::Trace});
                } else {
                    return std::nullopt;
                }
            } else {
                auto target = trim(piece.substr(0, eq));
                auto level = parse_level(trim(piece.substr(eq + 1)));
                if (!level || !valid_target(target)) return std::nullopt;
                out.push_back({std::string(target), *level});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

bool allows(std::vector<Directive> const& directives, Level level, std::string_view target) {
    Directive const* best = nullptr;
    for (auto const& d : directives) {
        if (!target.starts_with(d.target)) continue;
        if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
    }
    return best != nullptr && best->level != Level::Off && level >= best->level;
}

Config config_from_env() {
    Config config;
    auto text = util::env_text("ORVANTEL_LOG");
    std::optional<std::vector<Directive>> parsed;
    if (text) parsed = parse_directives(*text);
    config.directives = parsed ? std::move(*parsed) : std::vector<Directive>{{"", Level::Info}};
    config.json = util::env_raw("ORVANTEL_LOG_JSON") == std::optional<std::string>("1");
    auto no_color = util::env_raw("NO_COLOR");
    config.color = !no_color || no_color->empty();
    return config;
}

bool install(Config config) {
    std::lock_guard lock(install_mutex);
    if (current.load() != nullptr) return false;
    auto* logger = new Logger{std::move(config)};
    current.store(logger, std::memory_order_release);
    return true;
}

void uninstall_for_test() {
    std::lock_guard lock(install_mutex);
    // Leaked on purpose: another thread may still be writing through it.
    current.store(nullptr, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
    auto* logger = current.load(std::memory_order_acquire);
    return logger != nullptr && allows(logger->config.directives, level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
    auto* logger = current.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    util::LineBuilder line;
    auto now = std::chrono::system_clock::now();
    if (logger->config.json) {
        append(line, format_json_line(now, level, target, message));
    } else {
        append_text_line(line, now, level, target, message, logger->config.color);
    }
    line.push_back('\n');
    write_line(line.view());
}

std::string format_text_line(std::chrono::system_clock::time_point t, Level level,
                             std::string_view target, std::string_view message, bool color) {
    std::string out;
    append_text_line(out, t, level, target, message, color);
    return out;
}

std::string format_json_line(std::chrono::system_clock::time_point t, Level level,
                             std::string_view target, std::string_view message) {
    nlohmann::ordered_json line;
    line["timestamp"] = util::rfc3339_micros(t);
    line["level"] = level_name(level);
    line["fields"] = nlohmann::ordered_json{{"message", message}};
    line["target"] = target;
    return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace orvantel_helper::log
