#include "util/json.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "util/utf8.hpp"

namespace orvantel_helper::util {

namespace {

using json = nlohmann::json;

constexpr std::string_view too_deep_message = "recursion limit exceeded";

// The parser's message without the library's "[json.exception.parse_error.101] " prefix. Both
// parse_error (malformed text) and out_of_range (a number too large for a double, "1e999") mean
// the text is not JSON this daemon can read.
std::string parser_message(json::exception const& e) {
    std::string what = e.what();
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
        what.erase(0, pos + 2);
    return what;
}

// What both readings of a text share, as the parser's SAX events arrive: the depth bound,
// checked as a container opens (the 129th open one is refused), and the parser's message when the
// text is not JSON. Reading stops at the first of either, so the two readings of one text fail at
// the same point with the same text.
class BoundedEvents {
public:
    std::string const& error() const { return error_; }

    bool parse_error(std::size_t, std::string const&, json::exception const& e) {
        error_ = parser_message(e);
        return false;
    }

protected:
    bool enter() {
        if (depth_ >= max_json_depth) {
            error_ = too_deep_message;
            return false;
        }
        ++depth_;
        return true;
    }
    void leave() { --depth_; }

    std::size_t depth_ = 0; // containers open
    std::string error_;
};

// Builds the value from the parser's events, as the library's own parser would (the last of two
// equal keys wins), and notes the top-level keys given more than once. Written on the public API
// only: the library's builder class is internal and changes its shape between releases. The
// library's callback parser is not used either: after each member it scans the whole container
// for discarded members, so "[{},{},…]" took time quadratic in its length (about ten minutes for
// a 2 MiB body).
class TreeBuilder : public BoundedEvents {
public:
    explicit TreeBuilder(ParsedJson& out) : out_(out) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(json::number_integer_t v) { return put(v); }
    bool number_unsigned(json::number_unsigned_t v) { return put(v); }
    bool number_float(json::number_float_t v, json::string_t const&) { return put(v); }
    bool string(json::string_t& v) { return put(v); }
    bool binary(json::binary_t& v) { return put(json::binary(v)); }
    bool start_object(std::size_t) { return enter() && open(json::value_t::object); }
    bool start_array(std::size_t) { return enter() && open(json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // A key is given twice when the top-level object under construction already holds it.
    bool key(json::string_t& key) {
        if (depth_ == 1 && out_.value.contains(key)) out_.repeated_keys.insert(key);
        member_ = &(*open_.back())[key];
        return true;
    }

private:
    // Puts a value where the text has it: the top level, the end of the open array, or the
    // member whose key came last. Open containers are never moved: a map keeps its nodes, and an
    // array grows only while none of its elements is open.
    json* place(json value) {
        if (open_.empty()) {
            out_.value = std::move(value);
            return &out_.value;
        }
        auto& top = *open_.back();
        if (top.is_array()) {
            top.push_back(std::move(value));
            return &top.back();
        }
        *member_ = std::move(value);
        return member_;
    }
    bool put(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json::value_t type) {
        open_.push_back(place(json(type)));
        return true;
    }
    bool close() {
        leave();
        open_.pop_back();
        return true;
    }

    ParsedJson& out_;
    std::vector<json*> open_; // the containers not yet closed, outermost first
    json* member_ = nullptr;  // the member of the innermost open object whose value comes next
};

// Keeps what outline_json describes: the top-level type, and the listed members of a top-level
// object. Nothing else of the text is kept.
class Outliner : public BoundedEvents {
public:
    Outliner(ParsedJson& out, std::span<std::string_view const> members)
        : out_(out), members_(members), seen_(members.size(), false), pending_(members.size()) {}

    bool null() { return value(json::value_t::null); }
    bool boolean(bool) { return value(json::value_t::boolean); }
    bool number_integer(json::number_integer_t) { return value(json::value_t::number_integer); }
    bool number_unsigned(json::number_unsigned_t) { return value(json::value_t::number_unsigned); }
    bool number_float(json::number_float_t, json::string_t const&) {
        return value(json::value_t::number_float);
    }
    bool string(json::string_t&) { return value(json::value_t::string); }
    bool binary(json::binary_t&) { return value(json::value_t::binary); }
    bool start_object(std::size_t) { return value(json::value_t::object) && enter(); }
    bool start_array(std::size_t) { return value(json::value_t::array) && enter(); }
    bool end_object() {
        leave();
        return true;
    }
    bool end_array() {
        leave();
        return true;
    }

    bool key(json::string_t& key) {
        if (depth_ != 1) return true;
        pending_ = members_.size();
        for (std::size_t i = 0; i < members_.size(); ++i)
            if (members_[i] == key) pending_ = i;
        if (pending_ == members_.size()) return true;
        if (seen_[pending_]) out_.repeated_keys.insert(key);
        seen_[pending_] = true;
        return true;
    }

private:
    // A value starts: the top level's own, or a member of the top-level object.
    bool value(json::value_t type) {
        if (depth_ == 0) {
            out_.value = json(type);
        } else if (depth_ == 1 && pending_ < members_.size()) {
            out_.value[std::string(members_[pending_])] = json(type);
            pending_ = members_.size();
        }
        return true;
    }

    ParsedJson& out_;
    std::span<std::string_view const> members_;
    std::vector<bool> seen_;
    std::size_t pending_; // the listed member whose value comes next; members_.size() for none
};

// Runs the parser over the text with strict rules (one value and white space, no comments); the
// message when it is not JSON this daemon reads.
template <class Events>
std::optional<std::string> read_events(std::string_view text, Events& events) {
    try {
        if (json::sax_parse(text.begin(), text.end(), &events, json::input_format_t::json, true,
                            false))
            return std::nullopt;
    } catch (json::exception const& e) {
        // Not expected from text input; kept so that no input can throw out of here.
        return parser_message(e);
    }
    return events.error();
}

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

} // namespace

Result<ParsedJson, std::string> parse_json(std::string_view text) {
    ParsedJson out;
    TreeBuilder builder(out);
    if (auto error = read_events(text, builder)) return tl::unexpected(std::move(*error));
    return out;
}

Result<ParsedJson, std::string> outline_json(std::string_view text,
                                             std::span<std::string_view const> members) {
    ParsedJson out;
    Outliner outliner(out, members);
    if (auto error = read_events(text, outliner)) return tl::unexpected(std::move(*error));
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
