/*
 * Tests the helpers that connect to the nested background computer-use runtime. They cover where
 * its manifest lives and when it is trusted and read, which addresses a base URL may name, how
 * request paths, endpoints and bodies are built for forwarding, and how a bootstrap document
 * updates BcuState. Each helper is a free function checked against a table of inputs. The file
 * tests work in a fresh temporary directory, and environment variables are set through ScopedEnv.
 */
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
    // An empty BACKGROUND_COMPUTER_USE_MANIFEST_PATH falls through to the TMPDIR default instead
    // of naming an empty path.
    env.set("BACKGROUND_COMPUTER_USE_MANIFEST_PATH", "");
    EXPECT_EQ(manifest_path(), "/var/tmp/background-computer-use/runtime-manifest.json");
}

TEST(ManifestPath, TmpdirForms) {
    struct Case {
        std::optional<std::string> tmpdir;
        std::string expected;
    };
    // Trailing slashes on TMPDIR are dropped before joining. An unset, empty or non-UTF-8 TMPDIR
    // falls back to /tmp, and a TMPDIR of only slashes collapses to the root, giving
    // "/background-computer-use/runtime-manifest.json".
    Case const cases[] = {
        {"/private/tmp///", "/private/tmp/background-computer-use/runtime-manifest.json"},
        {"/private/tmp", "/private/tmp/background-computer-use/runtime-manifest.json"},
        {std::nullopt, "/tmp/background-computer-use/runtime-manifest.json"},
        {"", "/tmp/background-computer-use/runtime-manifest.json"},
        {"\xff\xfe", "/tmp/background-computer-use/runtime-manifest.json"},
        {"///", "/background-computer-use/runtime-manifest.json"},
    };
    ScopedEnv env;
    // Unsets the explicit path, so every row goes through TMPDIR.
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
    // "baseURL" wins over "base_url" in either order, and a "baseURL" that is present but not a
    // string (a number or null) fails instead of falling back to "base_url". Parse failures start
    // with "parse <path>: ", and 200 levels of '[' hit the parser's recursion limit.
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
        // ASSERT stops the test on a mismatch, so *result or error() is read only on the side the
        // row expects.
        ASSERT_EQ(result.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(*result, c.expected);
        else EXPECT_TRUE(result.error().message.starts_with(c.expected)) << result.error().message;
    }
}

TEST(ReadManifest, FilesThatCannotBeRead) {
    TempHome dir{{.set_env = false}};
    auto missing = dir / "missing.json";
    auto result = read_manifest(missing);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ManifestError::Kind::Unreadable);
    // Read failures take the form "read <path>: <system message> (os error N)", with the errno
    // value as N.
    EXPECT_EQ(result.error().message,
              "read " + missing.string() + ": No such file or directory (os error 2)");
    // A missing parent directory reads the same as a missing file.
    auto in_missing_dir = dir / "nowhere" / "m.json";
    result = read_manifest(in_missing_dir);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "read " + in_missing_dir.string() + ": No such file or directory (os error 2)");

    auto subdir = dir / "sub";
    std::filesystem::create_directory(subdir);
    result = read_manifest(subdir);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "read " + subdir.string() + ": Is a directory (os error 21)");

    // A FIFO would block a plain read until a writer appears; it is refused at once.
    auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    result = read_manifest(fifo);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "read " + fifo.string() + ": not a regular file");

    auto huge = dir / "huge.json";
    // The padding alone is max_manifest_bytes long, so the whole file is over the limit and
    // refused before parsing.
    write_file(huge, R"({"baseURL":"http://a","pad":")" + std::string(max_manifest_bytes, 'x') +
                         "\"}");
    result = read_manifest(huge);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "read " + huge.string() + ": file too large");
}

// Anyone may write to a shared temporary directory: a manifest that someone else made, could
// change or could swap does not get to name the runtime the helper forwards requests to.
TEST(ReadManifest, OnlyTheUsersOwnManifestNamesTheRuntime) {
    TempHome dir{{.set_env = false}};
    auto const good = R"({"baseURL":"http://127.0.0.1:1"})";
    auto const path = dir / "m.json";
    write_file(path, good);
    // A fresh file in the test's own directory passes, so each failure below comes from the one
    // change made just before it.
    ASSERT_TRUE(read_manifest(path)) << read_manifest(path).error().message;

    // Every refusal has kind Untrusted and the message form "untrusted manifest <path>: <reason>".
    auto expect_untrusted = [](std::filesystem::path const& p, std::string const& reason) {
        auto result = read_manifest(p);
        ASSERT_FALSE(result) << *result;
        EXPECT_EQ(result.error().kind, ManifestError::Kind::Untrusted);
        EXPECT_EQ(result.error().message, "untrusted manifest " + p.string() + ": " + reason);
    };

    // The manifest itself a symbolic link, even to a good file in a good directory.
    auto link = dir / "link.json";
    std::filesystem::create_symlink(path, link);
    expect_untrusted(link, "a symbolic link");
    // A dangling link is refused as a link and not reported as missing, so the link check runs
    // before the file is opened.
    auto dangling = dir / "dangling.json";
    std::filesystem::create_symlink(dir / "absent", dangling);
    expect_untrusted(dangling, "a symbolic link");

    // A symbolic link among the ancestors is fine: the directory that holds the file is checked.
    auto linked_dir = dir / "linked-dir";
    std::filesystem::create_directory_symlink(dir.path(), linked_dir);
    EXPECT_TRUE(read_manifest(linked_dir / "m.json"));

    // Any write bit for group or others on the file is refused: 0664 and 0646 set one each, 0666
    // sets both, and 0622 sets both without read.
    for (mode_t mode : {0664, 0646, 0666, 0622}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        expect_untrusted(path, "writable by other users");
    }
    // Restoring 0644 makes sure the directory checks below fail only for the directory's mode.
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

    // The directory is checked the same way: group write, others write, or world-writable with the
    // sticky bit (01777) are all refused.
    for (mode_t mode : {0775, 0757, 01777}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(dir.path().c_str(), mode), 0);
        expect_untrusted(path, "its directory is writable by other users");
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_TRUE(read_manifest(path));

    // Changing owners needs root, so the ownership checks run only as root. The file, and then the
    // directory, is given to another uid and handed back to root, the current user here.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        expect_untrusted(path, "not owned by the current user");
        ASSERT_EQ(::chown(path.c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
        expect_untrusted(path, "its directory is not owned by the current user");
        ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
        EXPECT_TRUE(read_manifest(path));
    }
}

TEST(ReadManifest, UsesTheEnvironmentPath) {
    TempHome dir{{.set_env = false}};
    ScopedEnv env;
    env.set("BACKGROUND_COMPUTER_USE_MANIFEST_PATH", (dir / "m.json").string());
    write_file(dir / "m.json", R"({"baseURL":"http://x:1/"})");
    // With no argument, read_manifest reads the file named by manifest_path(), here the explicit
    // variable.
    EXPECT_EQ(read_manifest().value_or("none"), "http://x:1/");
}

// All slashes where base and path meet are trimmed and a single one is put back, so an empty path
// yields the base plus "/".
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
    // Permissions come from the "permissions" object when the key exists, and from the top level
    // otherwise; a "permissions" that is an array or null clears both flags with no fallback. A
    // value counts as granted when it is true or an object whose "granted" is true. A usable
    // "screenRecording" decides even when false, and "screen_recording" is read only when it is
    // unusable. ready is instructions.ready when that is a boolean, and otherwise accessibility
    // and screen recording together.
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
        // Every flag starts true, so a row shows what apply_bootstrap clears as well as what it
        // sets; a field it cannot read ends up false.
        state.accessibility = state.screen_recording = state.permissions_ready = true;
        apply_bootstrap(state, nlohmann::json::parse(c.document));
        EXPECT_EQ(state.accessibility, c.accessibility);
        EXPECT_EQ(state.screen_recording, c.screen_recording);
        EXPECT_EQ(state.permissions_ready, c.ready);
    }
}

TEST(ForwardedBody, JsonOrTheSubstitute) {
    // 129 nested arrays are refused and 128 pass, so the depth limit sits exactly between them.
    std::string deep = std::string(129, '[') + std::string(129, ']');
    std::string ok_depth = std::string(128, '[') + std::string(128, ']');
    struct Case {
        std::string in, out;
    };
    // Valid JSON is re-serialized compactly with sorted keys. Anything else is wrapped in a
    // non_json_response object that carries the raw text, with bytes that are not UTF-8 replaced.
    Case const cases[] = {
        {R"( {"b":[1, 2],"a":null} )", R"({"a":null,"b":[1,2]})"},
        {"7", "7"},
        {"", R"({"error":"non_json_response","ok":false,"raw":""})"},
        {"<html>\n", R"({"error":"non_json_response","ok":false,"raw":"<html>\n"})"},
        {"a\xff" "b", "{\"error\":\"non_json_response\",\"ok\":false,\"raw\":\"a\xEF\xBF\xBD" "b\"}"},
        // A JSON string holding a byte that is not UTF-8 reads as lossy text that then parses.
        {"\"\xff\"", "\"\xEF\xBF\xBD\""},
        {deep, R"({"error":"non_json_response","ok":false,"raw":")" + deep + R"("})"},
        {ok_depth, ok_depth},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.in.substr(0, 40));
        EXPECT_EQ(forwarded_body(c.in), c.out);
    }
}

TEST(EncodePath, KeepsPathCharactersAndEncodesTheRest) {
    struct Case {
        std::string in, out;
    };
    // Letters, digits, "-._~", the sub-delimiters, ':', '@' and '/' pass through. Every other byte
    // is percent-encoded in upper-case hex, one byte at a time, so é's two UTF-8 bytes become
    // %C3%A9. A segment that is exactly "." or ".." is encoded, so no segment of the forwarded
    // path is a dot segment, while "..x" and ".a" are ordinary names.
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

TEST(RuntimeEndpoints, TheAddressesABaseUrlNames) {
    struct Case {
        std::string base;
        std::vector<std::string> endpoints; // "address port"; empty: refused
    };
    Case const cases[] = {
        {"http://127.0.0.1:4100", {"127.0.0.1 4100"}},
        {"http://127.0.0.1:4100/", {"127.0.0.1 4100"}},
        {"HTTP://127.0.0.1:4100/api?x#y", {"127.0.0.1 4100"}},
        {"http://user:pw@127.0.0.2:9/", {"127.0.0.2 9"}},
        {"http://[::1]:4100", {"::1 4100"}},
        {"http://[::ffff:127.0.0.1]:4100", {"::ffff:127.0.0.1 4100"}},
        {"http://127.0.0.1", {"127.0.0.1 80"}},
        {"https://127.0.0.1", {"127.0.0.1 443"}},
        {"http://localhost:4100", {"127.0.0.1 4100", "::1 4100"}},
        {"http://LocalHost.:4100", {"127.0.0.1 4100", "::1 4100"}},
        {"http://10.1.2.3:4100", {"10.1.2.3 4100"}},
        // Names cannot be told apart from an attacker's without a resolver: refused.
        {"http://runtime.example:4100", {}},
        {"http://localhost.example:4100", {}},
        {"http://127.1:4100", {}},
        {"http://[fe80::1%25lo]:4100", {}},
        {"http://127.0.0.1:0", {}},
        {"http://127.0.0.1:65536", {}},
        {"http://127.0.0.1:99999999999", {}},
        {"http://127.0.0.1:4x", {}},
        {"http://[::1", {}},
        {"http://[::1]x", {}},
        {"ftp://127.0.0.1:21", {}},
        {"127.0.0.1:4100", {}},
        {"", {}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.base);
        auto result = runtime_endpoints(c.base);
        if (c.endpoints.empty()) {
            EXPECT_FALSE(result);
            continue;
        }
        ASSERT_TRUE(result) << result.error();
        std::vector<std::string> got;
        // Each endpoint is printed as "address port" to compare with the table.
        for (auto const& e : *result) got.push_back(e.address().to_string() + " " + std::to_string(e.port()));
        EXPECT_EQ(got, c.endpoints);
    }
}

TEST(MethodToken, AcceptsTokensOnly) {
    // A method must be non-empty, with every byte an HTTP token character; spaces, CR/LF, '(' and
    // non-ASCII bytes fail.
    for (auto m : {"GET", "HEAD", "PURGE", "M-SEARCH", "x!#$%&'*+.^_`|~9"}) EXPECT_TRUE(is_method_token(m)) << m;
    for (auto m : {"", "GE T", "GET\r\n", "G(ET", "\xc3\xa9"}) EXPECT_FALSE(is_method_token(m)) << m;
}

} // namespace
} // namespace orvantel_helper::native::nested
