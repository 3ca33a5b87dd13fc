#include "native/nested_runtime.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper::native::nested {
namespace {

using testing::ScopedEnv;
using testing::TempHome;
using testing::write_file;

TEST(ManifestPath, ExplicitPathWinsAndEmptyCountsAsUnset) {
    ScopedEnv env;
    env.set("TMPDIR", "/var/tmp");
    env.set("BACKGROUND_COMPUTER_USE_MANIFEST_PATH", "/x/manifest.json");
    EXPECT_EQ(manifest_path(), "/x/manifest.json");
    env.set("BACKGROUND_COMPUTER_USE_MANIFEST_PATH", "");
    EXPECT_EQ(manifest_path(), "/var/tmp/background-computer-use/runtime-manifest.json");
}

TEST(ManifestPath, TmpdirForms) {
    struct Case {
        std::optional<std::string> tmpdir;
        std::string expected;
    };
    Case const cases[] = {
        {"/private/tmp///", "/private/tmp/background-computer-use/runtime-manifest.json"},
        {"/private/tmp", "/private/tmp/background-computer-use/runtime-manifest.json"},
        {std::nullopt, "/tmp/background-computer-use/runtime-manifest.json"},
        {"", "/tmp/background-computer-use/runtime-manifest.json"},
        {"\xff\xfe", "/tmp/background-computer-use/runtime-manifest.json"},
        {"///", "/background-computer-use/runtime-manifest.json"},
    };
    ScopedEnv env;
    env.set("BACKGROUND_COMPUTER_USE_MANIFEST_PATH", std::nullopt);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.tmpdir.value_or("<unset>"));
        env.set("TMPDIR", c.tmpdir);
        EXPECT_EQ(manifest_path().string(), c.expected);
    }
}

TEST(ReadManifest, ShapesOfTheFile) {
    TempHome dir{{.set_env = false}};
    auto path = dir / "manifest.json";
    struct Case {
        std::string name;
        std::string text;
        std::string expected; // base URL, or the error text
        bool ok;
    };
    std::string deep(200, '[');
    Case const cases[] = {
        {"baseURL", R"({"baseURL":"http://127.0.0.1:1"})", "http://127.0.0.1:1", true},
        {"base_url", R"({"base_url":"http://b"})", "http://b", true},
        {"both keys", R"({"base_url":"http://b","baseURL":"http://a"})", "http://a", true},
        {"baseURL not a string", R"({"baseURL":5,"base_url":"http://b"})",
         "runtime manifest missing baseURL", false},
        {"baseURL null", R"({"baseURL":null,"base_url":"http://b"})",
         "runtime manifest missing baseURL", false},
        {"no key", R"({"url":"http://b"})", "runtime manifest missing baseURL", false},
        {"array", R"(["http://b"])", "runtime manifest missing baseURL", false},
        {"string", R"("http://b")", "runtime manifest missing baseURL", false},
        {"empty", "", "parse " + path.string() + ": ", false},
        {"not JSON", "baseURL=http://b", "parse " + path.string() + ": ", false},
        {"deep", deep, "parse " + path.string() + ": recursion limit exceeded", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.text);
        auto result = read_manifest(path);
        ASSERT_EQ(result.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*result, c.expected);
        else EXPECT_TRUE(result.error().starts_with(c.expected)) << result.error();
    }
}

TEST(ReadManifest, FilesThatCannotBeRead) {
    TempHome dir{{.set_env = false}};
    auto missing = dir / "missing.json";
    auto result = read_manifest(missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "read " + missing.string() + ": No such file or directory (os error 2)");

    result = read_manifest(dir.path());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "read " + dir.path().string() + ": Is a directory (os error 21)");

    // A FIFO would block a plain read until a writer appears; it is refused at once.
    auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    result = read_manifest(fifo);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "read " + fifo.string() + ": not a regular file");

    // Anyone may write to a shared temporary directory: a file others can change, or another
    // user's file, does not get to name the runtime.
    auto shared = dir / "shared.json";
    write_file(shared, R"({"baseURL":"http://a"})");
    ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
    result = read_manifest(shared);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "read " + shared.string() + ": writable by other users");
    ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
    EXPECT_TRUE(read_manifest(shared));
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);
        result = read_manifest(shared);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "read " + shared.string() + ": not owned by the current user");
    }

    auto huge = dir / "huge.json";
    write_file(huge, R"({"baseURL":"http://a","pad":")" + std::string(max_manifest_bytes, 'x') +
                         "\"}");
    result = read_manifest(huge);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "read " + huge.string() + ": file too large");
}

TEST(ReadManifest, UsesTheEnvironmentPath) {
    TempHome dir{{.set_env = false}};
    ScopedEnv env;
    env.set("BACKGROUND_COMPUTER_USE_MANIFEST_PATH", (dir / "m.json").string());
    write_file(dir / "m.json", R"({"baseURL":"http://x:1/"})");
    EXPECT_EQ(read_manifest().value_or("none"), "http://x:1/");
}

TEST(Endpoint, JoinsWithOneSlash) {
    EXPECT_EQ(endpoint("http://a:1/", "/v1/routes"), "http://a:1/v1/routes");
    EXPECT_EQ(endpoint("http://a:1///", "///health"), "http://a:1/health");
    EXPECT_EQ(endpoint("http://a:1", "v1/x"), "http://a:1/v1/x");
    EXPECT_EQ(endpoint("http://a:1", ""), "http://a:1/");
}

TEST(ApplyBootstrap, ReadsPermissionsAndReadiness) {
    struct Case {
        std::string document;
        bool accessibility, screen_recording, ready;
    };
    Case const cases[] = {
        {R"({"permissions":{"accessibility":{"granted":true},"screenRecording":true}})", true, true,
         true},
        {R"({"permissions":{"accessibility":{"granted":true},"screenRecording":true},"instructions":{"ready":false}})",
         true, true, false},
        {R"({"accessibility":true,"screen_recording":{"granted":true}})", true, true, true},
        {R"({"permissions":{"accessibility":true,"screenRecording":"yes","screen_recording":true}})",
         true, true, true},
        {R"({"permissions":{"accessibility":true,"screenRecording":{"granted":false},"screen_recording":true}})",
         true, false, false},
        {R"({"permissions":{"accessibility":"true","screenRecording":true}})", false, true, false},
        {R"({"permissions":[true,true],"instructions":{"ready":true}})", false, false, true},
        {R"({"permissions":null,"accessibility":true})", false, false, false},
        {R"({"instructions":{"ready":"yes"},"accessibility":true,"screenRecording":true})", true,
         true, true},
        {R"([1,2,3])", false, false, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.document);
        BcuState state;
        state.accessibility = state.screen_recording = state.permissions_ready = true;
        apply_bootstrap(state, nlohmann::json::parse(c.document));
        EXPECT_EQ(state.accessibility, c.accessibility);
        EXPECT_EQ(state.screen_recording, c.screen_recording);
        EXPECT_EQ(state.permissions_ready, c.ready);
    }
}

TEST(ForwardedBody, JsonOrTheSubstitute) {
    EXPECT_EQ(forwarded_body(R"( {"a":[1,2]} )"), nlohmann::json::parse(R"({"a":[1,2]})"));
    EXPECT_EQ(forwarded_body("7"), nlohmann::json(7));
    EXPECT_EQ(forwarded_body(""),
              nlohmann::json::parse(R"({"error":"non_json_response","ok":false,"raw":""})"));
    EXPECT_EQ(forwarded_body("<html>"),
              nlohmann::json::parse(R"({"error":"non_json_response","ok":false,"raw":"<html>"})"));
    EXPECT_EQ(forwarded_body("a\xff" "b")["raw"], "a\xEF\xBF\xBD" "b");
    // A JSON string holding a byte that is not UTF-8 reads as lossy text that then parses.
    EXPECT_EQ(forwarded_body("\"\xff\""), nlohmann::json("\xEF\xBF\xBD"));
    std::string deep = std::string(129, '[') + std::string(129, ']');
    EXPECT_EQ(forwarded_body(deep)["raw"], deep);
    std::string ok_depth = std::string(128, '[') + std::string(128, ']');
    EXPECT_TRUE(forwarded_body(ok_depth).is_array());
}

TEST(EncodePath, KeepsPathCharactersAndEncodesTheRest) {
    struct Case {
        std::string in, out;
    };
    Case const cases[] = {
        {"/v1/click", "/v1/click"},
        {"/v1/a-b_c.d~e!$&'()*+,;=:@", "/v1/a-b_c.d~e!$&'()*+,;=:@"},
        {"/v1/a b", "/v1/a%20b"},
        {"/v1/a?b#c", "/v1/a%3Fb%23c"},
        {"/v1/100%", "/v1/100%25"},
        {"/v1/\xc3\xa9", "/v1/%C3%A9"},
        {"/v1/\r\n", "/v1/%0D%0A"},
        {"/v1/../health", "/v1/%2E%2E/health"},
        {"/v1/./x/.", "/v1/%2E/x/%2E"},
        {"/v1/..x/.a", "/v1/..x/.a"},
        {"/v1/", "/v1/"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(encode_path(c.in), c.out);
    }
}

TEST(MethodToken, AcceptsTokensOnly) {
    for (auto m : {"GET", "HEAD", "PURGE", "M-SEARCH", "x!#$%&'*+.^_`|~9"}) EXPECT_TRUE(is_method_token(m)) << m;
    for (auto m : {"", "GE T", "GET\r\n", "G(ET", "\xc3\xa9"}) EXPECT_FALSE(is_method_token(m)) << m;
}

} // namespace
} // namespace orvantel_helper::native::nested
