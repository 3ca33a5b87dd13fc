#include "util/json_relay.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <nlohmann/json.hpp>

#include "util/utf8.hpp"
#include "util/json.hpp"
#include "util/large_buffer.hpp"

// Measured on a 4 MiB screenshot-like answer (one 3 MiB base64 string, a few small members,
// unsorted, with blanks): the plain way, utf8_lossy + nlohmann's parse + dump, spent about 90 ms
// of the helper's CPU in its character-at-a-time lexer, string builder and escaper. This reads
// the text once, sixteen bytes at a time inside strings, into a flat list of tokens; a text
// already in the output form is then handed back as it came, and any other is written once from
// the list, copying every token that needs no change as it stands.
namespace orvantel_helper::util {

namespace {

enum class Kind : std::uint8_t { Object, Array, String, Number, Literal };

// One value or key of the text. Offsets fit in 32 bits: callers cap texts far below 4 GiB, and
// longer ones take the plain way.
struct Token {
    std::uint32_t start;  // its first byte (a string's opening quote)
    std::uint32_t length; // its bytes, quotes included
    std::uint32_t next;   // the token after this value, after a container's contents
    Kind kind;
    bool rewrite; // its bytes differ from the output form
    bool escaped; // a string holding an escape: its bytes do not sort as its characters do
};

constexpr std::uint32_t no_token = std::numeric_limits<std::uint32_t>::max();

KeptBuffers<std::vector<Token>>& token_lists() {
    static auto* kept = new KeptBuffers<std::vector<Token>>; // never destroyed, as the text buffers
    return *kept;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the four hex digits at p, or -1.
int hex4(char const* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) {
        int h = hex_value(p[i]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Byte order of two keys, as std::string_view's operator< has it (bytes compared unsigned, a
// prefix first), without a call to memcmp: most keys differ within their first bytes, and the
// call was a sixth of the time spent writing a body of many small objects.
bool key_less(std::string_view a, std::string_view b) {
    auto const n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    }
    return a.size() < b.size();
}

bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// A number token's shape, from which both the check and the writer decide its output form.
struct NumberShape {
    bool negative = false;
    std::string_view integer;  // the digits before any fraction
    std::string_view fraction; // the digits after '.', empty when none
    bool exponent = false;
};

NumberShape shape_of(std::string_view token) {
    NumberShape shape;
    if (token.front() == '-') {
        shape.negative = true;
        token.remove_prefix(1);
    }
    std::size_t i = 0;
    while (i < token.size() && is_digit(token[i])) ++i;
    shape.integer = token.substr(0, i);
    if (i < token.size() && token[i] == '.') {
        std::size_t j = i + 1;
        while (j < token.size() && is_digit(token[j])) ++j;
        shape.fraction = token.substr(i + 1, j - i - 1);
        i = j;
    }
    shape.exponent = i < token.size();
    return shape;
}

// An integer the parser keeps as a 64-bit integer, written back with the same digits.
bool fits_64_bits(NumberShape const& n) {
    if (n.negative) {
        return n.integer.size() < 19 ||
               (n.integer.size() == 19 && n.integer <= std::string_view("9223372036854775808"));
    }
    return n.integer.size() < 20 ||
           (n.integer.size() == 20 && n.integer <= std::string_view("18446744073709551615"));
}

// A decimal with at most 12 digits before the point and 1 to 3 after it, no exponent. Its double
// is written as its own digits, trailing zeros of the fraction dropped (one "0" kept): with at
// most 15 significant digits the digits are the shortest that read back as that double, and with
// at most 3 decimals the value lies at least 1/250 of a unit in the last place from the edge of
// its double's rounding interval, far outside the margin the serializer's digit search gives up
// (about 1/1000). Every other float goes through the library itself.
bool is_short_decimal(NumberShape const& n) {
    return !n.exponent && !n.fraction.empty() && n.fraction.size() <= 3 && n.integer.size() <= 12;
}

std::string_view trimmed_fraction(std::string_view fraction) {
    while (fraction.size() > 1 && fraction.back() == '0') fraction.remove_suffix(1);
    return fraction;
}

// Reads the whole text once: checks it is JSON as parse_json has it, records its tokens, and
// notes whether it is already in the output form.
class Scanner {
public:
    // With `record` false only the verdict is wanted: no token is kept.
    Scanner(std::string_view text, InvalidUtf8 invalid, bool record = true)
        : s_(text), invalid_(invalid), record_(record) {
        // Room for one token per 6 bytes, about twice what a dense document holds, so the list
        // is not copied while it grows; pages a string-heavy text never fills are never touched.
        // The list's memory is kept between calls: a fresh one costs a page fault for every
        // 4 KiB the tokens fill (most of the time a 1 MiB body of small objects took).
        if (record_) tokens = token_lists().take(text.size() / 6 + 16);
    }
    ~Scanner() {
        if (record_) token_lists().give_back(std::move(tokens));
    }
    Scanner(Scanner const&) = delete;
    Scanner& operator=(Scanner const&) = delete;

    bool run();

    std::vector<Token> tokens;
    bool canonical = true;

private:
    struct Frame {
        std::uint32_t token;
        bool object;
        std::uint32_t last_key; // the object's previous key, no_token before the first
    };

    std::size_t skip_space(std::size_t p) {
        std::size_t const from = p;
        while (p < s_.size() &&
               (s_[p] == ' ' || s_[p] == '\n' || s_[p] == '\r' || s_[p] == '\t'))
            ++p;
        if (p != from) canonical = false;
        return p;
    }

    std::uint32_t push(Kind kind, std::size_t start, std::size_t length, bool rewrite,
                       bool escaped = false) {
        if (!record_) return no_token;
        auto const index = static_cast<std::uint32_t>(tokens.size());
        tokens.push_back(Token{static_cast<std::uint32_t>(start),
                               static_cast<std::uint32_t>(length), index + 1, kind, rewrite,
                               escaped});
        if (rewrite) canonical = false;
        return index;
    }

    bool string(std::size_t& p);
    bool escape(std::size_t& q, bool& rewrite);
    bool number(std::size_t& p);
    bool literal(std::size_t& p, std::string_view word);
    void key_order(Frame& frame, std::uint32_t key);

    std::string_view s_;
    InvalidUtf8 invalid_;
    bool record_;
    std::array<Frame, max_json_depth> stack_{};
    std::size_t depth_ = 0;
};

bool Scanner::run() {
    std::size_t p = 0;
    // The parser skips a byte order mark at the very start.
    if (s_.starts_with("\xEF\xBB\xBF")) {
        p = 3;
        canonical = false;
    }
    auto open_container = [&](Kind kind) {
        if (depth_ == max_json_depth) return false;
        stack_[depth_++] = Frame{push(kind, p, 1, false), kind == Kind::Object, no_token};
        ++p;
        return true;
    };
    auto close_container = [&] {
        auto const token = stack_[--depth_].token;
        if (record_) tokens[token].next = static_cast<std::uint32_t>(tokens.size());
        ++p;
    };

value:
    p = skip_space(p);
    if (p == s_.size()) return false;
    switch (s_[p]) {
    case '{':
        if (!open_container(Kind::Object)) return false;
        p = skip_space(p);
        if (p < s_.size() && s_[p] == '}') {
            close_container();
            goto after;
        }
        goto key;
    case '[':
        if (!open_container(Kind::Array)) return false;
        p = skip_space(p);
        if (p < s_.size() && s_[p] == ']') {
            close_container();
            goto after;
        }
        goto value;
    case '"':
        if (!string(p)) return false;
        goto after;
    case 't':
        if (!literal(p, "true")) return false;
        goto after;
    case 'f':
        if (!literal(p, "false")) return false;
        goto after;
    case 'n':
        if (!literal(p, "null")) return false;
        goto after;
    default:
        if (s_[p] != '-' && !is_digit(s_[p])) return false;
        if (!number(p)) return false;
        goto after;
    }

key:
    if (p == s_.size() || s_[p] != '"') return false;
    {
        auto const key = static_cast<std::uint32_t>(tokens.size());
        if (!string(p)) return false;
        key_order(stack_[depth_ - 1], key);
    }
    p = skip_space(p);
    if (p == s_.size() || s_[p] != ':') return false;
    ++p;
    goto value;

after:
    p = skip_space(p);
    if (depth_ == 0) {
        if (p == s_.size()) return true;
        // The parser takes a NUL byte where a token would start as the end of the input, so
        // whatever follows the value from there on is not read (and not written).
        canonical = false;
        return s_[p] == '\0';
    }
    if (p == s_.size()) return false;
    if (stack_[depth_ - 1].object) {
        if (s_[p] == ',') {
            p = skip_space(p + 1);
            goto key;
        }
        if (s_[p] != '}') return false;
    } else {
        if (s_[p] == ',') {
            ++p;
            goto value;
        }
        if (s_[p] != ']') return false;
    }
    close_container();
    goto after;
}

// Keys in strictly ascending byte order keep an object in the output form. Keys are compared as
// written, so an object with an escaped key ("\u001f" sorts before "A") is left to the writer.
void Scanner::key_order(Frame& frame, std::uint32_t key) {
    auto const previous = frame.last_key;
    frame.last_key = key;
    if (!record_ || !canonical || previous == no_token) return;
    auto const& a = tokens[previous];
    auto const& b = tokens[key];
    if (a.escaped || b.escaped) {
        canonical = false;
        return;
    }
    std::string_view before(s_.data() + a.start + 1, a.length - 2);
    std::string_view now(s_.data() + b.start + 1, b.length - 2);
    if (!key_less(before, now)) canonical = false;
}

bool Scanner::string(std::size_t& p) {
    std::size_t q = p + 1;
    bool rewrite = false;
    bool escaped = false;
    char const* const data = s_.data();
    std::size_t const n = s_.size();
#if defined(__SSE2__)
    // A signed comparison with 0x20 finds the controls and every byte from 0x80 at once.
    __m128i const space = _mm_set1_epi8(0x20);
    __m128i const quote = _mm_set1_epi8('"');
    __m128i const backslash = _mm_set1_epi8('\\');
#endif
    for (;;) {
#if defined(__SSE2__)
        while (n - q >= 16) {
            __m128i const v = _mm_loadu_si128(reinterpret_cast<__m128i const*>(data + q));
            int const mask = _mm_movemask_epi8(_mm_or_si128(
                _mm_cmplt_epi8(v, space),
                _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash))));
            if (mask != 0) {
                q += static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
                break;
            }
            q += 16;
        }
#endif
        if (q >= n) return false;
        auto const c = static_cast<unsigned char>(data[q]);
        if (c == '"') break;
        if (c == '\\') {
            if (!escape(q, rewrite)) return false;
            escaped = true;
            continue;
        }
        if (c < 0x20) return false;
        if (c < 0x80) {
            ++q;
            continue;
        }
        std::size_t bad = 0;
        auto const length = utf8_sequence(s_.substr(q), bad);
        if (length != 0) {
            q += length;
            continue;
        }
        if (invalid_ == InvalidUtf8::Refuse) return false;
        rewrite = true;
        q += bad;
    }
    push(Kind::String, p, q + 1 - p, rewrite, escaped);
    p = q + 1;
    return true;
}

// The escape at q, which holds '\\'. The output form keeps \" \\ \b \f \n \r \t and \u00xx (lower
// case) for the other controls; any other escape is rewritten as the character it stands for.
bool Scanner::escape(std::size_t& q, bool& rewrite) {
    if (q + 1 >= s_.size()) return false;
    switch (s_[q + 1]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': q += 2; return true;
    case '/':
        rewrite = true;
        q += 2;
        return true;
    case 'u': break;
    default: return false;
    }
    if (s_.size() - q < 6) return false;
    int const unit = hex4(s_.data() + q + 2);
    if (unit < 0) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false; // a low surrogate with no high one before
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        if (s_.size() - q < 12 || s_[q + 6] != '\\' || s_[q + 7] != 'u') return false;
        int const low = hex4(s_.data() + q + 8);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        rewrite = true;
        q += 12;
        return true;
    }
    bool const kept = unit < 0x20 && unit != '\b' && unit != '\f' && unit != '\n' &&
                      unit != '\r' && unit != '\t' && s_[q + 2] == '0' && s_[q + 3] == '0' &&
                      is_lower_hex(s_[q + 4]) && is_lower_hex(s_[q + 5]);
    if (!kept) rewrite = true;
    q += 6;
    return true;
}

bool Scanner::number(std::size_t& p) {
    std::size_t q = p;
    std::size_t const n = s_.size();
    if (s_[q] == '-') ++q;
    if (q == n) return false;
    if (s_[q] == '0') {
        ++q;
    } else if (s_[q] >= '1' && s_[q] <= '9') {
        while (q < n && is_digit(s_[q])) ++q;
    } else {
        return false;
    }
    if (q < n && s_[q] == '.') {
        std::size_t const digits = ++q;
        while (q < n && is_digit(s_[q])) ++q;
        if (q == digits) return false;
    }
    if (q < n && (s_[q] == 'e' || s_[q] == 'E')) {
        ++q;
        if (q < n && (s_[q] == '+' || s_[q] == '-')) ++q;
        std::size_t const digits = q;
        while (q < n && is_digit(s_[q])) ++q;
        if (q == digits) return false;
    }
    auto const token = s_.substr(p, q - p);
    auto const shape = shape_of(token);
    bool kept = false;
    if (shape.fraction.empty() && !shape.exponent)
        kept = fits_64_bits(shape) && !(shape.negative && shape.integer == "0");
    else if (is_short_decimal(shape))
        kept = trimmed_fraction(shape.fraction).size() == shape.fraction.size();
    // What the library reads itself it may refuse: a double out of range ("1e999").
    if (!kept && !is_short_decimal(shape) && !(shape.fraction.empty() && !shape.exponent &&
                                                (fits_64_bits(shape) || shape.integer == "0")) &&
        nlohmann::json::parse(token.begin(), token.end(), nullptr, false).is_discarded())
        return false;
    push(Kind::Number, p, q - p, !kept);
    p = q;
    return true;
}

bool Scanner::literal(std::size_t& p, std::string_view word) {
    if (s_.substr(p, word.size()) != word) return false;
    push(Kind::Literal, p, word.size(), false);
    p += word.size();
    return true;
}

// Writes the output form from the tokens.
class Writer {
public:
    Writer(std::string_view text, std::vector<Token> const& tokens)
        : s_(text), tokens_(tokens) {
        out = take_large_buffer(text.size() + text.size() / 16 + 64);
    }

    // False when a number the library reads is out of its range ("1e999").
    bool value(std::uint32_t index);

    std::string out;

private:
    struct Member {
        std::string_view key;
        std::uint32_t key_token;
        std::uint32_t value_token;
    };

    std::string_view raw(Token const& t) const { return s_.substr(t.start, t.length); }
    std::string_view key_text(std::uint32_t index);
    void decode(Token const& t, std::string& into) const;
    void string(Token const& t);
    bool number(Token const& t);
    bool object(std::uint32_t index);

    std::string_view s_;
    std::vector<Token> const& tokens_;
    std::vector<Member> members_;  // the members of every object being written, innermost last
    std::deque<std::string> keys_; // decoded keys those members point into
    std::string scratch_;
};

bool Writer::value(std::uint32_t index) {
    auto const& t = tokens_[index];
    switch (t.kind) {
    case Kind::Literal: out.append(raw(t)); return true;
    case Kind::Number: return number(t);
    case Kind::String: string(t); return true;
    case Kind::Object: return object(index);
    case Kind::Array: {
        out.push_back('[');
        for (auto i = index + 1; i < t.next; i = tokens_[i].next) {
            if (i != index + 1) out.push_back(',');
            if (!value(i)) return false;
        }
        out.push_back(']');
        return true;
    }
    }
    return false;
}

bool Writer::object(std::uint32_t index) {
    auto const& t = tokens_[index];
    auto const base = members_.size();
    auto const key_base = keys_.size();
    bool sorted = true;
    for (auto i = index + 1; i < t.next; i = tokens_[i + 1].next) {
        Member m{key_text(i), i, i + 1};
        if (members_.size() > base && !key_less(members_.back().key, m.key)) sorted = false;
        members_.push_back(m);
    }
    auto const first = members_.begin() + static_cast<std::ptrdiff_t>(base);
    if (!sorted) {
        // The parser keeps the last of equal keys, in the place of the key's order.
        auto const by_key = [](Member const& a, Member const& b) { return key_less(a.key, b.key); };
        if (members_.end() - first <= 16) {
            // Insertion sort: stable, and with no buffer of its own for the few members most
            // objects have (stable_sort took one from the heap for every object).
            for (auto it = first + 1; it != members_.end(); ++it) {
                if (!by_key(*it, *(it - 1))) continue;
                auto const m = *it;
                auto hole = it;
                do {
                    *hole = *(hole - 1);
                    --hole;
                } while (hole != first && by_key(m, *(hole - 1)));
                *hole = m;
            }
        } else {
            std::stable_sort(first, members_.end(), by_key);
        }
        auto kept = first;
        for (auto it = first; it != members_.end(); ++it) {
            if (std::next(it) != members_.end() && std::next(it)->key == it->key) continue;
            *kept++ = *it;
        }
        members_.erase(kept, members_.end());
    }
    out.push_back('{');
    auto const end = members_.size();
    for (auto k = base; k < end; ++k) {
        auto const m = members_[k]; // the vector grows while a member's value is written
        if (k != base) out.push_back(',');
        string(tokens_[m.key_token]);
        out.push_back(':');
        if (!value(m.value_token)) return false;
    }
    out.push_back('}');
    members_.resize(base);
    keys_.resize(key_base);
    return true;
}

std::string_view Writer::key_text(std::uint32_t index) {
    auto const& t = tokens_[index];
    if (!t.rewrite && !t.escaped) return s_.substr(t.start + 1, t.length - 2);
    decode(t, keys_.emplace_back());
    return keys_.back();
}

// The characters a checked string stands for, as UTF-8, each ill-formed sequence as U+FFFD.
void Writer::decode(Token const& t, std::string& into) const {
    into.clear();
    auto text = s_.substr(t.start + 1, t.length - 2);
    std::size_t i = 0;
    auto put = [&](std::uint32_t cp) {
        if (cp < 0x80) {
            into.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            into.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            into.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            into.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            into.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            into.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            into.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            into.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            into.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            into.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    };
    while (i < text.size()) {
        auto const c = static_cast<unsigned char>(text[i]);
        if (c == '\\') {
            char const e = text[i + 1];
            switch (e) {
            case 'b': into.push_back('\b'); break;
            case 'f': into.push_back('\f'); break;
            case 'n': into.push_back('\n'); break;
            case 'r': into.push_back('\r'); break;
            case 't': into.push_back('\t'); break;
            case 'u': {
                auto cp = static_cast<std::uint32_t>(hex4(text.data() + i + 2));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    auto const low = static_cast<std::uint32_t>(hex4(text.data() + i + 8));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    i += 6;
                }
                put(cp);
                i += 6;
                continue;
            }
            default: into.push_back(e); break; // '"', '\\', '/'
            }
            i += 2;
            continue;
        }
        if (c < 0x80) {
            into.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        std::size_t bad = 0;
        auto const length = utf8_sequence(text.substr(i), bad);
        if (length == 0) {
            into.append("\xEF\xBF\xBD");
            i += bad;
        } else {
            into.append(text.substr(i, length));
            i += length;
        }
    }
}

void Writer::string(Token const& t) {
    if (!t.rewrite) {
        out.append(raw(t));
        return;
    }
    decode(t, scratch_);
    append_json_string(out, scratch_);
}

bool Writer::number(Token const& t) {
    auto const token = raw(t);
    if (!t.rewrite) {
        out.append(token);
        return true;
    }
    auto const shape = shape_of(token);
    if (shape.fraction.empty() && !shape.exponent && shape.integer == "0") {
        out.push_back('0'); // "-0" is read as the integer 0
        return true;
    }
    if (is_short_decimal(shape)) {
        if (shape.negative) out.push_back('-');
        out.append(shape.integer).push_back('.');
        out.append(trimmed_fraction(shape.fraction));
        return true;
    }
    // Exponents, long fractions and integers past 64 bits: the library's own reading and writing.
    auto const parsed = nlohmann::json::parse(token.begin(), token.end(), nullptr, false);
    if (parsed.is_discarded()) return false;
    out.append(parsed.dump());
    return true;
}

} // namespace

bool is_json(std::string_view text) {
    return Scanner(text, InvalidUtf8::Refuse, false).run();
}

bool relay_json_plain(std::string& text, InvalidUtf8 invalid) {
    auto parsed = parse_json(invalid == InvalidUtf8::Replace ? utf8_lossy(text) : text);
    if (!parsed) return false;
    text = dump_compact(parsed->value);
    return true;
}

namespace {

enum class Relayed { Refused, AsItStands, Written };

// The verdict, and the output form in `out` when it differs from the text.
Relayed relay(std::string_view text, InvalidUtf8 invalid, std::string& out) {
    Scanner scanner(text, invalid);
    if (!scanner.run()) return Relayed::Refused;
    if (scanner.canonical) return Relayed::AsItStands;
    Writer writer(text, scanner.tokens);
    if (!writer.value(0)) return Relayed::Refused;
    out = std::move(writer.out);
    return Relayed::Written;
}

} // namespace

bool relay_json(std::string& text, InvalidUtf8 invalid) {
    if (text.size() >= no_token) return relay_json_plain(text, invalid);
    std::string out;
    switch (relay(text, invalid, out)) {
    case Relayed::Refused: return false;
    case Relayed::AsItStands: return true;
    case Relayed::Written:
        give_back_large_buffer(std::move(text));
        text = std::move(out);
        return true;
    }
    return false;
}

std::optional<std::string> relay_json_copy(std::string_view text, InvalidUtf8 invalid) {
    if (text.size() >= no_token) {
        std::string copy(text);
        if (!relay_json_plain(copy, invalid)) return std::nullopt;
        return copy;
    }
    std::string out;
    switch (relay(text, invalid, out)) {
    case Relayed::Refused: return std::nullopt;
    case Relayed::AsItStands: {
        out = take_large_buffer(text.size());
        out.append(text);
        return out;
    }
    case Relayed::Written: return out;
    }
    return std::nullopt;
}

} // namespace orvantel_helper::util
