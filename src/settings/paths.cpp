/*
 * Derives every helper path by plain string concatenation onto helper_home, which re-reads the
 * environment on each call, so no path is cached. join adds at most one separator and never
 * normalises, so names such as "pi/bin/pi" pass through unchanged. safe_slug turns caller-supplied
 * ids into single path components before they reach run_log or skill_markdown.
 */
#include "settings/paths.hpp"

#include "util/env.hpp"

namespace orvantel_helper::settings {

namespace fs = std::filesystem;

namespace {

// Appends one separator unless the left side already ends in one.
fs::path join(std::string base, std::string_view name) {
    // "/home/a" + "x" gives "/home/a/x" and "/" + "x" gives "/x"; an empty base gives the bare
    // "x".
    if (!base.empty() && base.back() != '/') base.push_back('/');
    base.append(name);
    return fs::path(std::move(base));
}

} // namespace

fs::path helper_home() {
    if (auto home = util::env_raw("ORVANTEL_HOME"); home && !home->empty()) return fs::path(*home);
    auto base = util::env_raw("HOME");
    // USERPROFILE is read only when HOME is unset; a set but empty HOME skips it and falls through
    // to the relative ".orvantel".
    if (!base) base = util::env_raw("USERPROFILE");
    if (base && !base->empty()) return join(*base, ".orvantel");
    return fs::path(".orvantel");
}

fs::path config_path() { return join(helper_home().native(), "config.toml"); }
fs::path secrets_dir() { return join(helper_home().native(), "secrets"); }
fs::path secrets_token() { return join(secrets_dir().native(), "token"); }
fs::path ai_gateway_token() { return join(secrets_dir().native(), "ai-gateway-token"); }
fs::path pi_shim_path() { return join(helper_home().native(), "pi/bin/pi"); }
fs::path run_logs_dir() { return join(helper_home().native(), "logs/runs"); }

fs::path run_log(std::string_view run_id) {
    // The slug keeps the id inside the runs directory: "../x" becomes "___x".
    return join(run_logs_dir().native(), safe_slug(run_id) + ".log");
}

fs::path skill_markdown(std::string_view slug) {
    return join(helper_home().native(), "skills/" + safe_slug(slug) + ".md");
}

std::string safe_slug(std::string_view text) {
    if (text.empty()) return "_";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
        out.push_back(keep ? static_cast<char>(c) : '_');
        // A multi-byte UTF-8 character becomes one "_": skip its continuation bytes.
        std::size_t len = 1;
        // The lead byte gives the sequence length: 0xC0 and up is 2, 0xE0 and up is 3, 0xF0 and up
        // is 4. A stray continuation byte is length 1 and becomes its own "_".
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        std::size_t j = i + 1;
        // Skips only genuine continuation bytes, up to the length: "é" (C3 A9) becomes one "_",
        // while a truncated "a\xC3" becomes "a_".
        while (j < text.size() && j < i + len &&
               (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80)
            ++j;
        i = j;
    }
    return out;
}

} // namespace orvantel_helper::settings
