#include "util/log.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>
#include <cerrno>
#include <unistd.h>

#include "util/env.hpp"
#include "util/utf8.hpp"
#include "util/json.hpp"
#include "util/line_builder.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace orvantel_helper::log {

namespace {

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

// The length of the leading run of printable ASCII (0x20–0x7E), the whole of nearly every line,
// eight bytes at a time: a word has a byte below 0x20 when subtracting 0x20 from every byte
// borrows into a high bit that was clear, and a byte above 0x7E when adding 1 to every byte, or
// the byte itself, sets its high bit. Either test may also flag the bytes after a flagged one,
// never a word without one; the bytes of a flagged word are then looked at one by one.
std::size_t printable_prefix(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t x;
        std::memcpy(&x, text.data() + i, 8);
        if (((x - ones * 0x20) & ~x & highs) | (((x + ones) | x) & highs)) break;
    }
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c > 0x7E) break;
        ++i;
    }
    return i;
}

constexpr char hex_digits[] = "0123456789abcdef";

// Appends text to a text line with no raw control character: each C0 control (tab included) and
// DEL as \xNN, each C1 code point (U+0080–U+009F) as \u{NN}, and each ill-formed UTF-8 sequence
// as U+FFFD, as JSON lines write it; other characters as they are. A terminal shown the line
// therefore never receives a line break, an escape sequence or a C1 control from the data.
template <class Out> void append_escaped(Out& out, std::string_view text) {
    while (!text.empty()) {
        auto n = printable_prefix(text);
        append(out, text.substr(0, n));
        text.remove_prefix(n);
        if (text.empty()) return;
        auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x80) {
            char escaped[4] = {'\\', 'x', hex_digits[c >> 4], hex_digits[c & 0xF]};
            append(out, std::string_view(escaped, 4));
            text.remove_prefix(1);
            continue;
        }
        std::size_t bad = 0;
        auto length = util::utf8_sequence(text, bad);
        if (length == 0) {
            append(out, "\xEF\xBF\xBD");
            text.remove_prefix(bad);
        } else if (c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0) {
            auto d = static_cast<unsigned char>(text[1]);
            char escaped[6] = {'\\', 'u', '{', hex_digits[d >> 4], hex_digits[d & 0xF], '}'};
            append(out, std::string_view(escaped, 6));
            text.remove_prefix(2);
        } else {
            append(out, text.substr(0, length));
            text.remove_prefix(length);
        }
    }
}

// A JSON line with DEL and the C1 code points escaped as \u007f–\u009f too: the writer escapes
// only the controls JSON requires (below U+0020), and the line is valid UTF-8 by then, so a 0xC2
// byte always starts a character.
std::string escape_json_controls(std::string line) {
    if (line.find_first_of("\x7F\xC2") == std::string::npos) return line;
    std::string out;
    out.reserve(line.size() + 16);
    for (std::size_t i = 0; i < line.size(); ++i) {
        auto c = static_cast<unsigned char>(line[i]);
        auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
        bool const c1 = c == 0xC2 && next >= 0x80 && next < 0xA0;
        if (c != 0x7F && !c1) {
            out.push_back(line[i]);
            continue;
        }
        auto code = c1 ? next : c;
        if (c1) ++i;
        char escaped[6] = {'\\', 'u', '0', '0', hex_digits[code >> 4], hex_digits[code & 0xF]};
        out.append(escaped, 6);
    }
    return out;
}

// A target is the code's own name, so only a caller of write_clean vouches for it; others are
// escaped like the message.
template <class Out> void append_target(Out& out, std::string_view target, bool clean) {
    if (clean) append(out, target);
    else append_escaped(out, target);
}

template <class Out>
void append_text_line(Out& out, std::chrono::system_clock::time_point t, Level level,
                      std::string_view target, std::string_view message, bool color,
                      bool message_clean = false) {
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
        append_target(out, target, message_clean);
        append(out, ":\x1b[0m ");
    } else {
        append(out, stamp_text);
        out.push_back(' ');
        append(out, pad);
        append(out, name);
        out.push_back(' ');
        append_target(out, target, message_clean);
        append(out, ": ");
    }
    // The message is escaped as a whole: the only escape sequences a line holds are the colours
    // above.
    if (message_clean) append(out, message);
    else append_escaped(out, message);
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
        auto piece = util::trim_blanks(text.substr(0, comma));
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
                auto target = util::trim_blanks(piece.substr(0, eq));
                auto level = parse_level(util::trim_blanks(piece.substr(eq + 1)));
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

namespace {

void write_message(Level level, std::string_view target, std::string_view message, bool clean) {
    auto* logger = current.load(std::memory_order_acquire);
    if (logger == nullptr) return;
    util::LineBuilder line;
    auto now = std::chrono::system_clock::now();
    if (logger->config.json) {
        append(line, format_json_line(now, level, target, message));
    } else {
        append_text_line(line, now, level, target, message, logger->config.color, clean);
    }
    line.push_back('\n');
    write_line(line.view());
}

} // namespace

void write(Level level, std::string_view target, std::string_view message) {
    write_message(level, target, message, false);
}

// Every access-log line passes here: escaping it again would cost /health a scan of the whole
// line (about 450 of its instructions, callgrind) for fields the access log has checked already.
void write_clean(Level level, std::string_view target, std::string_view message) {
    write_message(level, target, message, true);
}

bool is_clean_text(std::string_view text) {
    while (!text.empty()) {
        text.remove_prefix(printable_prefix(text));
        if (text.empty()) return true;
        auto c = static_cast<unsigned char>(text[0]);
        if (c < 0x80) return false;
        std::size_t bad = 0;
        auto length = util::utf8_sequence(text, bad);
        if (length == 0 || (c == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0)) return false;
        text.remove_prefix(length);
    }
    return true;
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
    return escape_json_controls(
        line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

} // namespace orvantel_helper::log
