#include "util/log.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "util/env.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace orvantel_helper::log {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<Level> parse_level(std::string_view text) {
    std::string lower;
    for (char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn") return Level::Warn;
    if (lower == "error") return Level::Error;
    if (lower == "off") return Level::Off;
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

spdlog::level::level_enum to_spdlog(Level level) {
    return static_cast<spdlog::level::level_enum>(static_cast<int>(level));
}

// The line is complete when it reaches the sink (write() builds it); spdlog supplies the
// thread-safe stderr sink, which adds the line break and flushes.
class PassthroughFormatter final : public spdlog::formatter {
public:
    void format(spdlog::details::log_msg const& msg, spdlog::memory_buf_t& dest) override {
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<PassthroughFormatter>();
    }
};

void append(std::string& out, std::string_view text) { out.append(text); }

void append_text_line(std::string& out, std::chrono::system_clock::time_point t, Level level,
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
    std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink;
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
    auto* logger = new Logger{std::move(config), std::make_shared<spdlog::sinks::stderr_sink_mt>()};
    logger->sink->set_formatter(std::make_unique<PassthroughFormatter>());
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
    thread_local std::string line;
    line.clear();
    auto now = std::chrono::system_clock::now();
    if (logger->config.json) {
        append(line, format_json_line(now, level, target, message));
    } else {
        append_text_line(line, now, level, target, message, logger->config.color);
    }
    spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()),
                                 to_spdlog(level), spdlog::string_view_t(line.data(), line.size()));
    logger->sink->log(msg);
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
