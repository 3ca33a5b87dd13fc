#include "util/json.hpp"

#include <array>
#include <cstring>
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

// Writes the escape of an ASCII byte that is not plain; at most 6 bytes.
char* write_escape(char* out, unsigned char c) {
    char short_form = 0;
    switch (c) {
    case '"': short_form = '"'; break;
    case '\\': short_form = '\\'; break;
    case '\b': short_form = 'b'; break;
    case '\f': short_form = 'f'; break;
    case '\n': short_form = 'n'; break;
    case '\r': short_form = 'r'; break;
    case '\t': short_form = 't'; break;
    default: break;
    }
    *out++ = '\\';
    if (short_form != 0) {
        *out++ = short_form;
        return out;
    }
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = 'u';
    *out++ = '0';
    *out++ = '0';
    *out++ = hex[c >> 4];
    *out++ = hex[c & 0x0F];
    return out;
}

// Room the writer below keeps before each turn of its loop, which writes at most 22 bytes: a
// block of sixteen, then an escape of six after the last plain byte of that block.
constexpr std::size_t step_room = 32;

// nlohmann's own tree builder, with the depth bound and the top-level keys given twice. A key is
// given twice when the top-level object under construction already holds it. (The parser
// callback this replaces kept a set of keys for every object at every depth and copied each key
// into it: about 6,000 instructions of a small POST /runs body.)
class BoundedTreeBuilder {
public:
    using json = nlohmann::json;

    explicit BoundedTreeBuilder(ParsedJson& out) : out_(out), tree_(out.value, true) {}

    bool null() { return tree_.null(); }
    bool boolean(bool value) { return tree_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return tree_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return tree_.number_unsigned(value); }
    bool number_float(json::number_float_t value, json::string_t const& text) {
        return tree_.number_float(value, text);
    }
    bool string(json::string_t& value) { return tree_.string(value); }
    bool binary(json::binary_t& value) { return tree_.binary(value); }
    bool start_object(std::size_t size) {
        enter();
        return tree_.start_object(size);
    }
    bool key(json::string_t& name) {
        if (depth_ == 1 && out_.value.contains(name)) out_.repeated_keys.insert(name);
        return tree_.key(name);
    }
    bool end_object() {
        --depth_;
        return tree_.end_object();
    }
    bool start_array(std::size_t size) {
        enter();
        return tree_.start_array(size);
    }
    bool end_array() {
        --depth_;
        return tree_.end_array();
    }
    // Throws the parser's exception, as json::parse does.
    template <class Exception>
    bool parse_error(std::size_t position, std::string const& token, Exception const& e) {
        return tree_.parse_error(position, token, e);
    }

private:
    void enter() {
        if (++depth_ > max_json_depth) throw TooDeep{};
    }

    ParsedJson& out_;
    nlohmann::detail::json_sax_dom_parser<json> tree_;
    std::size_t depth_ = 0; // the containers open, the one being started included
};

} // namespace

Result<ParsedJson, std::string> parse_json(std::string_view text) {
    ParsedJson out;
    try {
        BoundedTreeBuilder builder(out);
        nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                  nlohmann::json::input_format_t::json, true, false);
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

// Log text is mostly plain bytes between line breaks. Sixteen bytes are tested at a time and
// stored whole, the plain ones landing where they belong, so a 64 KiB tail costs about what
// copying it does: nlohmann's escaper spent ~75 instructions per byte, and appending each run of
// plain bytes to the string ~150 per line.
void append_json_string(std::string& out, std::string_view text) {
    std::size_t const start = out.size();
    // Room for the text and some escapes; a text with many grows the string as it goes.
    out.resize(start + text.size() + text.size() / 8 + step_room + 2);
    char* dst = out.data() + start;
    // The loop may start a turn while dst is at most here. Kept in a local: a store through a
    // char pointer may alias the string's own members, so reading them in the loop would
    // reload them on every turn.
    char* limit = out.data() + out.size() - step_room;
    *dst++ = '"';
    char const* p = text.data();
    char const* const end = p + text.size();
#if defined(__SSE2__)
    // A signed comparison with 0x20 finds the controls and every byte from 0x80 at once.
    __m128i const space = _mm_set1_epi8(0x20);
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
#endif
    while (p != end) {
        if (dst > limit) {
            auto const used = static_cast<std::size_t>(dst - out.data());
            out.resize(2 * out.size());
            dst = out.data() + used;
            limit = out.data() + out.size() - step_room;
        }
#if defined(__SSE2__)
        while (end - p >= 16 && dst <= limit) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(p));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
            int const mask = _mm_movemask_epi8(_mm_or_si128(
                _mm_cmplt_epi8(v, space),
                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
            if (mask != 0) {
                auto const plain =
                    static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                p += plain;
                dst += plain;
                break;
            }
            p += 16;
            dst += 16;
        }
        if (p == end || dst > limit) continue;
#endif
        if (is_plain(*p)) {
            *dst++ = *p++;
            continue;
        }
        auto const c = static_cast<unsigned char>(*p);
        if (c < 0x80) {
            dst = write_escape(dst, c);
            ++p;
            continue;
        }
        std::size_t bad = 0;
        auto const length =
            utf8_sequence(std::string_view(p, static_cast<std::size_t>(end - p)), bad);
        if (length == 0) {
            std::memcpy(dst, "\xEF\xBF\xBD", 3);
            dst += 3;
            p += bad;
        } else {
            std::memcpy(dst, p, length);
            dst += length;
            p += length;
        }
    }
    // The closing quote fits: the loop leaves at least step_room bytes before `limit` moves.
    *dst++ = '"';
    out.resize(static_cast<std::size_t>(dst - out.data()));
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
