#include "util/json.hpp"

#include <array>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/env.hpp"

namespace orvantel_helper::util {

namespace {

struct TooDeep {};

// Bytes copied as they are inside a JSON string: ASCII from U+0020 up, except '"' and '\\'.
constexpr auto plain_bytes = [] {
    std::array<bool, 256> table{};
    for (int c = 0x20; c < 0x80; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return table;
}();

bool is_plain(char c) { return plain_bytes[static_cast<unsigned char>(c)]; }

// The number of plain bytes at the start of [p, end). Log text is mostly such bytes: testing
// sixteen at a time is what lets a 64 KiB tail be written at about the speed of a copy (the
// byte-by-byte escaper spent ~75 instructions per byte).
std::size_t plain_run(char const* p, char const* end) {
    char const* const start = p;
#if defined(__SSE2__)
    // A signed comparison with 0x20 finds the controls and every byte from 0x80 at once.
    __m128i const space = _mm_set1_epi8(0x20);
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
        __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
        __m128i const special = _mm_or_si128(
            _mm_cmplt_epi8(v, space),
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (int const mask = _mm_movemask_epi8(special); mask != 0)
            return static_cast<std::size_t>(p - start) +
                   static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        p += 16;
    }
#endif
    while (p != end && is_plain(*p)) ++p;
    return static_cast<std::size_t>(p - start);
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: break;
    }
    static constexpr char hex[] = "0123456789abcdef";
    char const text[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0x0F]};
    out.append(text, sizeof text);
}

} // namespace

Result<ParsedJson, std::string> parse_json(std::string_view text) {
    ParsedJson out;
    // One set of seen keys per open object; arrays push nothing.
    std::vector<std::set<std::string>> open_objects;
    std::vector<bool> is_object;
    auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        switch (event) {
        case E::object_start:
        case E::array_start:
            if (static_cast<std::size_t>(depth) >= max_json_depth) throw TooDeep{};
            is_object.push_back(event == E::object_start);
            if (event == E::object_start) open_objects.emplace_back();
            break;
        case E::object_end:
        case E::array_end:
            if (!is_object.empty()) {
                if (is_object.back()) open_objects.pop_back();
                is_object.pop_back();
            }
            break;
        case E::key:
            if (!open_objects.empty()) {
                auto key = parsed.get<std::string>();
                if (!open_objects.back().insert(key).second && open_objects.size() == 1 &&
                    depth == 1)
                    out.repeated_keys.insert(std::move(key));
            }
            break;
        case E::value:
            break;
        }
        return true;
    };
    try {
        out.value = nlohmann::json::parse(text.begin(), text.end(), callback, true, false);
    } catch (TooDeep const&) {
        return tl::unexpected(std::string("recursion limit exceeded"));
    } catch (nlohmann::json::exception const& e) {
        // parse_error for malformed text, out_of_range for a number too large for a double
        // ("1e999"): both mean the text is not JSON this daemon can read.
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
            what.erase(0, pos + 2);
        return tl::unexpected(std::move(what));
    }
    return out;
}

std::string dump_compact(nlohmann::json const& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void append_json_string(std::string& out, std::string_view text) {
    // Room for the text and a few escapes; a text with many grows the string as usual.
    out.reserve(out.size() + text.size() + text.size() / 16 + 16);
    out.push_back('"');
    char const* p = text.data();
    char const* const end = p + text.size();
    while (p != end) {
        auto const plain = plain_run(p, end);
        out.append(p, plain);
        p += plain;
        if (p == end) break;
        auto const c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            append_escape(out, c);
            ++p;
            continue;
        }
        // Well-formed sequences that follow each other are copied together.
        char const* const run = p;
        std::size_t bad = 0;
        std::size_t length = 0;
        while (p != end && static_cast<unsigned char>(*p) >= 0x80 &&
               (length = utf8_sequence(std::string_view(p, static_cast<std::size_t>(end - p)),
                                       bad)) != 0)
            p += length;
        out.append(run, static_cast<std::size_t>(p - run));
        if (p != end && static_cast<unsigned char>(*p) >= 0x80) {
            out.append("\xEF\xBF\xBD");
            p += bad;
        }
    }
    out.push_back('"');
}

std::string_view json_type_name(nlohmann::json const& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::array: return "a sequence";
    case nlohmann::json::value_t::object: return "a map";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    case nlohmann::json::value_t::number_float: return "a floating point number";
    default: return "a value";
    }
}

} // namespace orvantel_helper::util
