// The fast relay of JSON against the plain way it replaces. The same bytes go through
// util::relay_json and through parse-then-write (util::relay_json_plain), under both rules for
// invalid UTF-8 (runtime answers replace it, request bodies refuse it): any difference of verdict
// or of a single output byte is a finding, and so is a refused text that was changed; is_json, the
// check made before a request is admitted, must give the parser's verdict.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "util/json_relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    using namespace orvantel_helper;
    std::string const input(reinterpret_cast<char const*>(data), size);
    for (auto invalid : {util::InvalidUtf8::Replace, util::InvalidUtf8::Refuse}) {
        std::string fast = input;
        std::string plain = input;
        bool const fast_ok = util::relay_json(fast, invalid);
        bool const plain_ok = util::relay_json_plain(plain, invalid);
        fuzz::check(fast_ok == plain_ok, fast_ok ? "the fast way read a text the parser refuses"
                                                 : "the fast way refused a text the parser reads");
        if (invalid == util::InvalidUtf8::Refuse)
            fuzz::check(util::is_json(input) == plain_ok, "is_json differs from the parser");
        if (!fast_ok) {
            fuzz::check(fast == input, "a refused text was changed");
            continue;
        }
        fuzz::check(fast == plain, "the fast way wrote other bytes than parse and dump: " + fast +
                                       " instead of " + plain);
    }
    return 0;
}
