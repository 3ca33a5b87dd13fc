/*
 * Checks that validation rejects truncated, surrogate and overlong sequences, and that lossy
 * conversion replaces bad or cut-short bytes while keeping well-formed four-byte characters.
 */
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace orvantel_helper::util {
namespace {

TEST(Utf8, LossyAndValidation) {
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80")); // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));     // overlong
    EXPECT_EQ(utf8_lossy("a\xE2\x82"), "a\xEF\xBF\xBD");
    EXPECT_EQ(utf8_lossy("\x82z"), "\xEF\xBF\xBDz");
    EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}

} // namespace
} // namespace orvantel_helper::util
