/*
 * Checks how user_temp_dir picks a temporary folder: TMPDIR when it is usable, else the given
 * system folder, else /tmp. Each table case sets TMPDIR through one ScopedEnv and compares the
 * trimmed result.
 */
#include "util/temp_dir.hpp"

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace orvantel_helper::util {
namespace {

// A launchd agent may have no TMPDIR: the system's per-user folder comes before /tmp.
TEST(UserTempDir, TmpdirThenTheSystemsFolderThenTmp) {
    struct Case {
        std::optional<std::string> tmpdir;
        std::optional<std::string> system_dir;
        std::string expected;
    };
    // Trailing slashes are trimmed, but never down to nothing: "///" gives "/". When TMPDIR is
    // unset, empty or the raw-byte value, the system folder is used instead; an empty system
    // folder counts as none.
    Case const cases[] = {
        {"/private/tmp///", "/var/folders/ab/cd/T/", "/private/tmp"},
        {std::nullopt, "/var/folders/ab/cd/T/", "/var/folders/ab/cd/T"},
        {"", "/var/folders/ab/cd/T/", "/var/folders/ab/cd/T"},
        {"\xff\xfe", "/var/folders/ab/cd/T/", "/var/folders/ab/cd/T"},
        {std::nullopt, std::nullopt, "/tmp"},
        {std::nullopt, "", "/tmp"},
        {"///", std::nullopt, "/"},
    };
    testing::ScopedEnv env;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("<unset>") + " / " + c.system_dir.value_or("<none>"));
        env.set("TMPDIR", c.tmpdir);
        EXPECT_EQ(user_temp_dir(c.system_dir), c.expected);
    }
}

} // namespace
} // namespace orvantel_helper::util
