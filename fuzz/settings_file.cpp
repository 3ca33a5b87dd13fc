// config.toml fed raw bytes, and a record to save into it: settings::load must take any file,
// and save_config's merge must write a file that loads back to exactly the saved record and keeps
// every line outside the "[ai_gateway]" section, in order. A save it refuses (a value the line
// format cannot carry, a file that is not UTF-8) leaves the old file byte for byte.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.hpp"
#include "settings/config.hpp"
#include "settings/paths.hpp"
#include "util/utf8.hpp"
#include "util/text.hpp"

namespace {

using namespace orvantel_helper;
using fuzz::check;
namespace fs = std::filesystem;

constexpr std::string_view section_header = "[ai_gateway]";

// The file's lines: split at "\n", no empty piece after a final "\n", and (as the reader and
// the merge see them) one trailing "\r" removed unless `keep_cr`.
std::vector<std::string_view> lines_of(std::string_view text, bool keep_cr = false) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!keep_cr && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

bool is_header(std::string_view trimmed) {
    return trimmed.starts_with('[') && trimmed.ends_with(']');
}

// The lines that are not the helper's: outside every "[ai_gateway]" header and what follows it up
// to the next header.
std::vector<std::string_view> foreign_lines(std::string_view text, bool keep_cr,
                                           std::size_t& sections) {
    std::vector<std::string_view> out;
    bool inside = false;
    sections = 0;
    for (auto line : lines_of(text, keep_cr)) {
        auto trimmed = util::trim_white_space(line);
        if (is_header(trimmed)) {
            inside = trimmed == section_header;
            sections += inside;
        }
        if (!inside) out.push_back(line);
    }
    return out;
}

// The reading rules of the settings file, written out on their own.
state::AiGatewaySettings reference_load(std::optional<std::string> const& text) {
    state::AiGatewaySettings s;
    if (!text || !util::is_valid_utf8(*text)) return s;
    std::map<std::string, std::string> values;
    bool inside = false;
    for (auto raw_line : lines_of(*text)) {
        auto line = util::trim_white_space(raw_line);
        if (line.empty() || line[0] == '#') continue;
        if (is_header(line)) {
            inside = line == section_header;
            continue;
        }
        auto eq = line.find('=');
        if (!inside || eq == std::string_view::npos) continue;
        auto key = std::string(util::trim_white_space(line.substr(0, eq)));
        auto value = util::trim_white_space(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == value.back() &&
            (value.front() == '"' || value.front() == '\'')) {
            value = value.substr(1, value.size() - 2);
            std::string unescaped = util::replace_all(value, "\\\"", "\"");
            values[key] = util::replace_all(unescaped, "\\\\", "\\");
        } else {
            values[key] = std::string(value);
        }
    }
    auto text_member = [&](char const* key) -> std::optional<std::string> {
        auto it = values.find(key);
        if (it == values.end() || it->second.empty()) return std::nullopt;
        return it->second;
    };
    s.account_id = text_member("account_id");
    if (auto gateway = text_member("gateway_id")) s.gateway_id = *gateway;
    s.byok_alias = text_member("byok_alias");
    if (auto ok = values.find("last_test_ok"); ok != values.end())
        s.last_test_ok = ok->second == "true"    ? std::optional(true)
                         : ok->second == "false" ? std::optional(false)
                                                 : std::nullopt;
    s.last_test_error = text_member("last_test_error");
    s.last_tested_at = text_member("last_tested_at");
    return s;
}

std::optional<std::string> read_all(fs::path const& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

bool storable(std::optional<std::string> const& value) {
    if (!value) return true;
    for (unsigned char c : *value)
        if (c < 0x20 || c == 0x7F) return false;
    return util::is_valid_utf8(*value);
}

// What a save of `s` is expected to load back as: empty members are absent, an empty gateway id
// is the default, and the token never comes from this file.
state::AiGatewaySettings as_stored(state::AiGatewaySettings s) {
    for (auto* member : {&s.account_id, &s.byok_alias, &s.last_test_error, &s.last_tested_at})
        if (*member && (*member)->empty()) member->reset();
    if (s.gateway_id.empty()) s.gateway_id = "default";
    s.cloudflare_api_token.reset();
    return s;
}

std::optional<std::string> maybe_text(FuzzedDataProvider& in) {
    if (!in.ConsumeBool()) return std::nullopt;
    return in.ConsumeRandomLengthString(64);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    auto const& home = fuzz::temp_home();
    auto const config = settings::config_path();
    fs::remove(config);

    FuzzedDataProvider in(data, size);
    state::AiGatewaySettings record;
    record.account_id = maybe_text(in);
    record.gateway_id = in.ConsumeRandomLengthString(64);
    record.cloudflare_api_token = maybe_text(in);
    record.byok_alias = maybe_text(in);
    if (in.ConsumeBool()) record.last_test_ok = in.ConsumeBool();
    record.last_test_error = maybe_text(in);
    record.last_tested_at = maybe_text(in);
    bool const have_file = in.ConsumeBool();
    std::optional<std::string> old_text;
    if (have_file) {
        old_text = in.ConsumeRemainingBytesAsString();
        std::ofstream(config, std::ios::binary) << *old_text;
    }

    auto loaded = settings::load();
    check(loaded == reference_load(old_text), "load differs from the reading rules");

    auto saved = settings::save_config(record);
    bool const record_ok = storable(record.account_id) && storable(record.byok_alias) &&
                           storable(record.last_test_error) && storable(record.last_tested_at) &&
                           storable(std::optional(record.gateway_id));
    bool const file_ok = !old_text || util::is_valid_utf8(*old_text);
    check(saved.has_value() == (record_ok && file_ok), "save_config accepted or refused wrongly");

    for (auto const& entry : fs::directory_iterator(home))
        check(entry.path().filename() == "config.toml", "a temporary file was left behind");

    auto new_text = read_all(config);
    if (!saved) {
        check(new_text == old_text, "a refused save changed the file");
        return 0;
    }
    check(new_text.has_value(), "a successful save left no file");
    check(settings::load() == as_stored(record), "the saved file loads back to another record");

    std::size_t old_sections = 0, new_sections = 0;
    // Each kept line is written back as it was read (one "\r" removed) plus "\n", so the new
    // file's lines are compared byte for byte.
    std::string const old_or_empty = old_text.value_or("");
    auto before = foreign_lines(old_or_empty, false, old_sections);
    auto after = foreign_lines(*new_text, true, new_sections);
    if (old_sections == 0 && after.size() == before.size() + 1 && after.back().empty())
        after.pop_back(); // the empty line placed before an appended section
    check(after == before, "a line outside the section was lost, changed or moved");
    check(new_sections == std::max<std::size_t>(old_sections, 1),
          "the section was not placed once for every old one");
    return 0;
}
