/*
 * Reads and rewrites the helper's "[ai_gateway]" section of a TOML-like settings file, and turns
 * the settings record into its redacted JSON form. load reads the file only when it passes the
 * ownership check, parses its key lines with section_values and unquote, then adds the API token
 * from the secrets store. save_config checks every value first. It then reads the current file and
 * writes the merge of the old text with a fresh section from section_text through an atomic
 * replace. unquote undoes toml_string's escaping, and one template builds both JSON outputs.
 */
#include "settings/config.hpp"

#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <sys/stat.h>

#include "settings/auth.hpp"
#include "settings/owned_files.hpp"
#include "settings/paths.hpp"
#include "util/atomic_file.hpp"
#include "util/utf8.hpp"
#include "util/json.hpp"
#include "util/read_file.hpp"
#include "util/text.hpp"

namespace orvantel_helper::settings {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view section_header = "[ai_gateway]";

// Calls `each` with every line of the text: split at "\n", one trailing "\r" removed, and no empty
// last piece after a final "\n".
template <class F> void for_each_line(std::string_view text, F&& each) {
    // Example: "a\r\nb\n" gives "a" and "b"; "\n\n" gives two empty lines; an empty text calls
    // each zero times.
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        each(line);
    }
}

bool is_header(std::string_view trimmed) {
    return trimmed.starts_with('[') && trimmed.ends_with(']');
}

// A value in double quotes or in apostrophes loses them and has its escaped quotes and
// backslashes undone; anything else is taken literally.
std::string unquote(std::string_view raw) {
    // A lone quote character is never quoted, since both ends must be distinct characters; values
    // in apostrophes have their escapes undone as well.
    bool quoted = raw.size() >= 2 && ((raw.front() == '"' && raw.back() == '"') ||
                                      (raw.front() == '\'' && raw.back() == '\''));
    if (!quoted) return std::string(raw);
    auto inner = raw.substr(1, raw.size() - 2);
    // Escaped quotes are undone before doubled backslashes. Example: toml_string turns x\" into
    // "x\\\"", and here the inner x\\\" becomes x\\" and then x\", the original text.
    return util::replace_all(util::replace_all(inner, "\\\"", "\""), "\\\\", "\\");
}

// The key lines of every "[ai_gateway]" section; a later key replaces an earlier one.
std::map<std::string, std::string, std::less<>> section_values(std::string_view text) {
    std::map<std::string, std::string, std::less<>> values;
    bool in_section = false;
    for_each_line(text, [&](std::string_view line) {
        line = util::trim_white_space(line);
        if (line.empty() || line.starts_with('#')) return;
        if (is_header(line)) {
            // Any other header stops collection, and a later "[ai_gateway]" header resumes it, so
            // the keys of several such sections are merged. Only the outer white space is trimmed,
            // so "[ ai_gateway ]" counts as a different section.
            in_section = line == section_header;
            return;
        }
        if (!in_section) return;
        auto eq = line.find('=');
        // The key is everything before the first "=", so a value may itself contain "="; a section
        // line without any "=" is skipped.
        if (eq == std::string_view::npos) return;
        auto key = util::trim_white_space(line.substr(0, eq));
        auto raw = util::trim_white_space(line.substr(eq + 1));
        values.insert_or_assign(std::string(key), unquote(raw));
    });
    return values;
}

std::optional<std::string> non_empty(std::map<std::string, std::string, std::less<>> const& values,
                                     std::string_view key) {
    auto it = values.find(key);
    // An empty value such as key = "" counts as absent, the same as a missing key.
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

bool present(std::optional<std::string> const& value) { return value && !value->empty(); }

// A value the line format cannot carry: a control character would break the line structure
// (a line break could even plant lines of its own) and bytes that are not UTF-8 would make the
// whole file unreadable.
bool storable(std::optional<std::string> const& value) {
    if (!value) return true;
    for (unsigned char c : *value)
        if (c < 0x20 || c == 0x7F) return false;
    return util::is_valid_utf8(*value);
}

std::string section_text(state::AiGatewaySettings const& s) {
    std::vector<std::string> lines;
    if (present(s.account_id)) lines.push_back("account_id = " + toml_string(*s.account_id));
    // gateway_id is always written, as "default" when empty, matching from_settings; the optional
    // fields appear only when set and non-empty.
    lines.push_back("gateway_id = " + toml_string(s.gateway_id.empty() ? "default" : s.gateway_id));
    if (present(s.byok_alias)) lines.push_back("byok_alias = " + toml_string(*s.byok_alias));
    // A bare TOML boolean, which unquote leaves as the text true or false for load to match.
    if (s.last_test_ok)
        lines.push_back(std::string("last_test_ok = ") + (*s.last_test_ok ? "true" : "false"));
    if (present(s.last_test_error))
        lines.push_back("last_test_error = " + toml_string(*s.last_test_error));
    if (present(s.last_tested_at))
        lines.push_back("last_tested_at = " + toml_string(*s.last_tested_at));
    std::string text(section_header);
    text += '\n';
    // A line break goes between lines and one more after the last, so the section always ends in
    // "\n" and merge can append the next header directly.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    text += '\n';
    return text;
}

// The old file with every "[ai_gateway]" section (header up to the next header) replaced by the
// new one, or the new one appended after one empty line when there was none.
std::string merge(std::string_view existing, std::string const& section) {
    std::string out;
    out.reserve(existing.size() + section.size() + 2);
    bool skipping = false;
    bool placed = false;
    for_each_line(existing, [&](std::string_view line) {
        auto trimmed = util::trim_white_space(line);
        if (is_header(trimmed)) {
            // Each "[ai_gateway]" header is replaced by the whole new section, and its old lines
            // are skipped until the next header, so a file with two such sections ends up with two
            // identical copies.
            if (trimmed == section_header) {
                out += section;
                skipping = true;
                placed = true;
            } else {
                // Other lines are copied as read but without a trailing "\r", so a CRLF file is
                // rewritten with LF endings; comments inside a replaced section are dropped.
                out.append(line);
                out += '\n';
                skipping = false;
            }
            return;
        }
        if (skipping) return;
        out.append(line);
        out += '\n';
    });
    if (!placed) {
        // Every copied line ends in "\n", so one more gives an empty line before the section.
        // Example: "a = 1\n" becomes "a = 1\n\n[ai_gateway]\n..."; an empty file becomes the
        // section alone.
        if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
        out += section;
    }
    return out;
}

bool is_not_own(util::ReadFileError const& error) {
    using Kind = util::ReadFileError::Kind;
    return error.kind == Kind::NotOwned || error.kind == Kind::WritableByOthers;
}

// The settings file (the file a link names) when it is the user's own and writable by no one
// else; otherwise one warning, and it reads as absent.
Result<std::string, util::ReadFileError> read_own_config(fs::path const& path) {
    util::ReadFileOptions options;
    options.own_only = true;
    // own_only makes read_file refuse a file owned by someone else or writable by others,
    // reporting NotOwned or WritableByOthers.
    auto content = util::read_file(path, options);
    if (content) {
        report_own(path);
    } else if (is_not_own(content.error())) {
        struct stat st {};
        // stat follows a link to the file it names; when not_own_reason finds nothing, the read
        // error's message is reported instead.
        if (::stat(path.c_str(), &st) == 0)
            report_not_own(path, not_own_reason(st).value_or(content.error().message()));
    }
    return content;
}

} // namespace

state::AiGatewaySettings load() {
    state::AiGatewaySettings settings;
    auto content = read_own_config(config_path());
    // A file that is missing, not the user's own or not valid UTF-8 gives a record with only the
    // token filled in, so load never fails.
    if (content && util::is_valid_utf8(*content)) {
        auto values = section_values(*content);
        settings.account_id = non_empty(values, "account_id");
        // An absent or empty gateway_id leaves the record's starting value in place.
        if (auto gateway = non_empty(values, "gateway_id")) settings.gateway_id = *gateway;
        settings.byok_alias = non_empty(values, "byok_alias");
        if (auto it = values.find("last_test_ok"); it != values.end()) {
            // Only the exact words true and false set the flag; any other text leaves it unset.
            if (it->second == "true") settings.last_test_ok = true;
            else if (it->second == "false") settings.last_test_ok = false;
        }
        settings.last_test_error = non_empty(values, "last_test_error");
        settings.last_tested_at = non_empty(values, "last_tested_at");
    }
    settings.cloudflare_api_token = read_ai_gateway_token();
    return settings;
}

Result<void> save_config(state::AiGatewaySettings const& settings) {
    // Every value is checked before anything touches the disk, so a refused record leaves the file
    // as it was.
    for (auto const* value : {&settings.account_id, &settings.byok_alias,
                              &settings.last_test_error, &settings.last_tested_at})
        if (!storable(*value))
            return tl::unexpected(Error{"settings value holds a control character", {}});
    if (!storable(settings.gateway_id))
        return tl::unexpected(Error{"settings value holds a control character", {}});

    fs::path path = config_path();
    if (auto dir = path.parent_path(); !dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return tl::unexpected(Error{util::os_error_text(ec), {}});
    }
    auto existing = read_own_config(path);
    // A missing file is no error: old_text stays empty, and the new file holds only the section.
    if (!existing && existing.error().kind != util::ReadFileError::Kind::NotFound) {
        if (is_not_own(existing.error()))
            return tl::unexpected(Error{
                fmt::format("{} is not this user's own ({})", path.native(),
                            existing.error().message()),
                {}});
        return tl::unexpected(Error{existing.error().message(), {}});
    }
    std::string old_text = existing ? std::move(*existing) : std::string();
    // Rebuilding from nothing would throw away every other section the user keeps there.
    if (!util::is_valid_utf8(old_text))
        return tl::unexpected(
            Error{"the settings file is not valid UTF-8 text and was left unchanged", {}});

    // KeepExisting carries the current file's mode over to the replacement.
    return util::replace_file(path, merge(old_text, section_text(settings)),
                              util::FileMode::KeepExisting);
}

std::string toml_string(std::string_view text) {
    // Backslashes are doubled before quotes are escaped, because the other order would double the
    // backslash added for each quote. Example: a"b becomes "a\"b".
    std::string escaped = util::replace_all(util::replace_all(text, "\\", "\\\\"), "\"", "\\\"");
    return "\"" + escaped + "\"";
}

RedactedSettings RedactedSettings::from_settings(state::AiGatewaySettings const& s) {
    RedactedSettings r;
    if (present(s.account_id)) r.account_id = s.account_id;
    // Empty optional strings stay absent, and an empty gateway_id shows as "default", the same way
    // section_text writes it.
    r.gateway_id = s.gateway_id.empty() ? "default" : s.gateway_id;
    r.has_token = present(s.cloudflare_api_token);
    if (present(s.byok_alias)) r.byok_alias = s.byok_alias;
    r.last_test_ok = s.last_test_ok;
    r.last_test_error = s.last_test_error;
    r.last_tested_at = s.last_tested_at;
    return r;
}

namespace {

template <class Json> Json redacted_json(RedactedSettings const& r) {
    // Absent test fields become JSON null, while an absent account_id or byok_alias is left out of
    // the object.
    auto optional = [](auto const& value) { return value ? Json(*value) : Json(nullptr); };
    Json j = Json::object();
    j["ok"] = r.ok;
    j["provider"] = r.provider;
    j["model"] = r.model;
    if (r.account_id) j["account_id"] = *r.account_id;
    j["gateway_id"] = r.gateway_id;
    j["has_token"] = r.has_token;
    if (r.byok_alias) j["byok_alias"] = *r.byok_alias;
    j["last_test_ok"] = optional(r.last_test_ok);
    j["last_test_error"] = optional(r.last_test_error);
    j["last_tested_at"] = optional(r.last_tested_at);
    return j;
}

} // namespace

std::string RedactedSettings::to_json_text() const {
    // ordered_json keeps members in insertion order. The dump is compact, leaves non-ASCII
    // characters as they are, and replaces invalid UTF-8 with U+FFFD instead of throwing.
    return redacted_json<nlohmann::ordered_json>(*this).dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json RedactedSettings::to_json() const { return redacted_json<nlohmann::json>(*this); }

} // namespace orvantel_helper::settings
