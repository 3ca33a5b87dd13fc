#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// The process-wide logger: a filter of directives, and one line per record on standard error, as
// text or as JSON. Safe to call from any thread; before `install` nothing is written.
namespace orvantel_helper::log {

enum class Level { Trace = 0, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view root_target = "orvantel_helper";

// One filter directive: a bare level, a bare target (all levels), or target=level.
struct Directive {
    std::string target; // empty: applies to every target
    Level level = Level::Trace;
};

// Parses a comma-separated directive list; nothing when any directive is invalid.
std::optional<std::vector<Directive>> parse_directives(std::string_view text);

// The most specific directive whose target is a prefix of `target` decides; none means off.
bool allows(std::vector<Directive> const& directives, Level level, std::string_view target);

struct Config {
    std::vector<Directive> directives;
    bool json = false;
    bool color = true;
};

// The configuration start-up derives from ORVANTEL_LOG, ORVANTEL_LOG_JSON and NO_COLOR.
Config config_from_env();

// Installs the process-wide logger; false (and no change) when one is installed already.
bool install(Config config);

// Removes the process-wide logger again; for in-process tests.
void uninstall_for_test();

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);
// The same for a target and a message its caller knows to be clean text: printable ASCII and
// other characters of valid UTF-8, with no C0 control, DEL or C1 code point (see is_clean_text).
// The text line takes them as they stand instead of scanning them again; the bytes written are the
// same as write's.
void write_clean(Level level, std::string_view target, std::string_view message);
// Whether write_clean may take the text: valid UTF-8 without C0 controls (tab included), DEL or
// C1 code points.
bool is_clean_text(std::string_view text);

// "2025-01-31T09:15:02.123456Z  INFO orvantel_helper: message", with colour codes when asked.
std::string format_text_line(std::chrono::system_clock::time_point t, Level level,
                             std::string_view target, std::string_view message, bool color);
// {"timestamp":…,"level":"INFO","fields":{"message":…},"target":…}
std::string format_json_line(std::chrono::system_clock::time_point t, Level level,
                             std::string_view target, std::string_view message);

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format,
          Args&&... args) {
    if (enabled(level, target)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Debug, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    emit(Level::Trace, target, f, std::forward<Args>(args)...);
}

} // namespace orvantel_helper::log
