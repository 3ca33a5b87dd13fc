/*
 * Checks that random_hex(16) gives 32 lowercase hex characters and that 1000 calls give 1000
 * distinct tokens.
 */
#include "util/random.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace orvantel_helper::util {
namespace {

TEST(Random, HexFormatAndUniqueness) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        auto token = random_hex(16);
        // Two hex digits per byte, so 16 bytes give 32 characters.
        ASSERT_EQ(token.size(), 32u);
        ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 1000u);
}

} // namespace
} // namespace orvantel_helper::util
