/*
 * Tests how FrameworkRuntime finds, opens and calls the native framework library.
 * framework_candidates builds an ordered list of paths from an override, the bundle enclosing the
 * executable and a fixed bundle, and load opens the first candidate that exists. The FakeFramework
 * fixture loads a fake library whose answers are steered through environment variables. The fake
 * writes the name of each call it receives to a file, so a test can check both the parsed result
 * and whether each returned string was handed back to string_free.
 */
#include "native/framework_runtime.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"

namespace orvantel_helper::native {
namespace {

using testing::read_lines;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_file;
namespace fs = std::filesystem;

// The fake library that the loading tests copy to candidate paths and that most fixture tests
// load; the other fakes below lack string_free or the operation symbols.
constexpr char const* full_lib = ORVANTEL_FAKE_CU_FULL;

// The default fixed bundle does not exist, so a search finds only what the test itself puts in
// place.
FrameworkSearch search_for(std::optional<std::string> override_path,
                           std::optional<fs::path> executable = std::nullopt,
                           fs::path fixed = "/nonexistent/Orvantel.app") {
    FrameworkSearch search;
    search.dylib_override = std::move(override_path);
    search.executable = std::move(executable);
    search.fixed_bundle = std::move(fixed);
    return search;
}

// Overwrites an existing copy, so a test can place the same library at several candidate paths in
// turn.
void copy_lib(fs::path const& from, fs::path const& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

TEST(FrameworkSearch, CandidateOrder) {
    // The executable sits in a bundle nested inside another, and only the innermost .app
    // (Inner.app) is searched. The order is: the override; that bundle's Frameworks directory,
    // first as a plain dylib and then as a framework binary; the executable's own directory; then
    // the same two shapes in the fixed bundle.
    auto exe = fs::path("/A/Outer.app/Contents/Inner.app/Contents/MacOS/helper");
    auto got = framework_candidates(search_for("/o/lib.dylib", exe, "/F.app"));
    std::vector<fs::path> expected{
        "/o/lib.dylib",
        "/A/Outer.app/Contents/Inner.app/Contents/Frameworks/libOrvantelComputerUse.dylib",
        "/A/Outer.app/Contents/Inner.app/Contents/Frameworks/OrvantelComputerUse.framework/"
        "OrvantelComputerUse",
        "/A/Outer.app/Contents/Inner.app/Contents/MacOS/libOrvantelComputerUse.dylib",
        "/F.app/Contents/Frameworks/libOrvantelComputerUse.dylib",
        "/F.app/Contents/Frameworks/OrvantelComputerUse.framework/OrvantelComputerUse",
    };
    EXPECT_EQ(got, expected);

    // Without an executable path only the override and the fixed bundle remain.
    got = framework_candidates(search_for(std::nullopt, std::nullopt, "/F.app"));
    EXPECT_EQ(got, (std::vector<fs::path>{expected[4], expected[5]}));
}

// enclosing_bundle picks an ancestor, or the path itself, whose name ends in a lower-case ".app"
// with a non-empty stem; ".app" alone, ".App" and ".apps" give nullopt, and a relative path stays
// relative.
TEST(FrameworkSearch, EnclosingBundle) {
    EXPECT_EQ(enclosing_bundle("/x/My.app/Contents/MacOS/bin"), fs::path("/x/My.app"));
    EXPECT_EQ(enclosing_bundle("/x/tool.app"), fs::path("/x/tool.app"));
    EXPECT_EQ(enclosing_bundle("/x/.app/Contents/bin"), std::nullopt);
    EXPECT_EQ(enclosing_bundle("/x/My.App/Contents/bin"), std::nullopt);
    EXPECT_EQ(enclosing_bundle("/x/My.apps/bin"), std::nullopt);
    EXPECT_EQ(enclosing_bundle("relative/A.app/bin"), fs::path("relative/A.app"));
}

TEST(FrameworkLoad, FirstExistingCandidateIsOpened) {
    TempHome dir{{.set_env = false}};
    auto exe = dir / "Outer.app/Contents/Helper.app/Contents/MacOS/orvantel-helper";
    auto exe_dir_lib = exe.parent_path() / "libOrvantelComputerUse.dylib";
    copy_lib(full_lib, exe_dir_lib);
    // An outer bundle is never searched, even when it holds the framework.
    copy_lib(full_lib, dir / "Outer.app/Contents/Frameworks/libOrvantelComputerUse.dylib");

    // The override names a missing file, so the search moves on, and the inner bundle's Frameworks
    // directory is still empty, so the library beside the executable is the first one that exists.
    auto fw = FrameworkRuntime::load(search_for((dir / "missing.dylib").string(), exe));
    ASSERT_TRUE(fw);
    EXPECT_EQ(fw->library_path(), exe_dir_lib);

    auto in_bundle = dir / "Outer.app/Contents/Helper.app/Contents/Frameworks/"
                           "OrvantelComputerUse.framework/OrvantelComputerUse";
    // Once a framework binary exists in the inner bundle it is opened instead, because it comes
    // before the executable's directory in the order.
    copy_lib(full_lib, in_bundle);
    fw = FrameworkRuntime::load(search_for(std::nullopt, exe));
    ASSERT_TRUE(fw);
    EXPECT_EQ(fw->library_path(), in_bundle);

    // An existing override comes first of all.
    fw = FrameworkRuntime::load(search_for(std::string(full_lib), exe));
    ASSERT_TRUE(fw);
    EXPECT_EQ(fw->library_path(), fs::path(full_lib));
}

TEST(FrameworkLoad, FixedBundleIsTheLastPlace) {
    TempHome dir{{.set_env = false}};
    auto fixed = dir / "Orvantel.app";
    copy_lib(full_lib, fixed / "Contents/Frameworks/libOrvantelComputerUse.dylib");
    // Nothing exists at the earlier candidates, so the fixed bundle's dylib is the one opened.
    auto fw = FrameworkRuntime::load(search_for(std::nullopt, dir / "bin/helper", fixed));
    ASSERT_TRUE(fw);
    EXPECT_EQ(fw->library_path(), fixed / "Contents/Frameworks/libOrvantelComputerUse.dylib");
}

TEST(FrameworkLoad, NothingFoundOrNotLoadable) {
    TempHome dir{{.set_env = false}};
    EXPECT_FALSE(FrameworkRuntime::load(search_for((dir / "none").string(), dir / "bin/helper")));
    // An empty override and no executable leave only the default fixed bundle, which does not
    // exist.
    EXPECT_FALSE(FrameworkRuntime::load(search_for("", std::nullopt)));

    // A candidate that exists but is no library ends the search: a later, loadable one is not
    // tried.
    auto exe = dir / "bin/helper";
    copy_lib(full_lib, exe.parent_path() / "libOrvantelComputerUse.dylib");
    write_file(dir / "bogus.dylib", "not a library");
    EXPECT_FALSE(FrameworkRuntime::load(search_for((dir / "bogus.dylib").string(), exe)));
}

TEST(FrameworkLoad, RelativeOverrideOpensTheFileThatWasFound) {
    TempHome dir{{.set_env = false}};
    copy_lib(full_lib, dir / "libfake_cu_relative.so");
    auto cwd = fs::current_path();
    // The working directory is switched only for the load call and restored before any assertion,
    // because a failing ASSERT would return early and leave later tests running in the temporary
    // directory.
    fs::current_path(dir.path());
    auto fw = FrameworkRuntime::load(search_for("libfake_cu_relative.so"));
    fs::current_path(cwd);
    ASSERT_TRUE(fw);
    // The reported path is the relative override exactly as given, not one resolved against the
    // working directory.
    EXPECT_EQ(fw->library_path(), fs::path("libfake_cu_relative.so"));
}

// A loaded fake framework whose calls are recorded.
class FakeFramework : public ::testing::Test {
protected:
    void load(char const* lib) {
        // Set before loading, so the fake records every call it receives into calls_file from the
        // first one on.
        env.set("FAKE_CU_CALLS_FILE", calls_file().string());
        fw = FrameworkRuntime::load(search_for(std::string(lib)));
        ASSERT_TRUE(fw);
    }
    fs::path calls_file() const { return dir / "calls"; }
    // Removing the file after reading means each check sees only the calls made since the previous
    // take_calls.
    std::vector<std::string> take_calls() {
        auto lines = read_lines(calls_file());
        fs::remove(calls_file());
        return lines;
    }

    TempHome dir{{.set_env = false}};
    ScopedEnv env;
    std::shared_ptr<FrameworkRuntime> fw;
};

TEST_F(FakeFramework, PermissionsFromFrameworkText) {
    load(full_lib);
    std::string const all_true = R"({"accessibility":true,"screen_recording":true,"audio":true})";
    // Two hundred nested arrays is deeper than the parser accepts, so this text gives the default
    // state.
    write_file(dir / "deep", std::string(200, '[') + std::string(200, ']'));
    // An 8 MiB (8 << 20 bytes) padded document still parses, so no size cap applies at that size;
    // the eight MiB of open braces on the next line fail as garbage.
    write_file(dir / "huge", R"({"accessibility":true,"screen_recording":false,"audio":true,"pad":")" +
                                 std::string(8 << 20, 'x') + "\"}");
    write_file(dir / "huge_garbage", std::string(8 << 20, '{'));
    // Byte 0xE9 alone is not UTF-8, yet the document still yields all three permissions.
    write_file(dir / "latin1", "{\"accessibility\":true,\"screen_recording\":true,\"audio\":true,"
                               "\"note\":\"caf\xe9\"}");
    struct Case {
        std::string text;
        PermissionsState expected;
    };
    // An object needs exactly the three boolean keys; extra keys are ignored, but a missing key, a
    // non-boolean value or a duplicate key gives the default state. An array must hold exactly
    // three booleans in the order accessibility, screen recording, audio. "<null>" makes the fake
    // return a null string, and the "@" rows hand the fake a file to take its text from.
    Case const cases[] = {
        {all_true, {true, true, true}},
        {R"({"accessibility":true,"screen_recording":false,"audio":true,"ok":true})", {true, false, true}},
        {R"([false,true,true])", {false, true, true}},
        {R"({"accessibility":true,"screen_recording":true})", {}},
        {R"({"accessibility":true,"screen_recording":true,"audio":1})", {}},
        {R"({"accessibility":true,"accessibility":true,"screen_recording":true,"audio":true})", {}},
        {R"([true,true])", {}},
        {"<null>", {}},
        {"not json", {}},
        {"", {}},
        {"@" + (dir / "deep").string(), {}},
        {"@" + (dir / "huge").string(), {true, false, true}},
        {"@" + (dir / "huge_garbage").string(), {}},
        {"@" + (dir / "latin1").string(), {true, true, true}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        env.set("FAKE_CU_PERMISSIONS", c.text);
        EXPECT_EQ(fw->permissions_state(), c.expected);
        auto calls = take_calls();
        std::vector<std::string> expected_calls{"permissions_state"};
        // A null string is never passed to string_free; every non-null string is, even one that
        // fails to parse.
        if (c.text != "<null>") expected_calls.push_back("string_free");
        EXPECT_EQ(calls, expected_calls);
    }
}

TEST_F(FakeFramework, RequestFallsBackToAFreshStateCall) {
    load(full_lib);
    env.set("FAKE_CU_PERMISSIONS", R"({"accessibility":true,"screen_recording":false,"audio":false})");
    env.set("FAKE_CU_REQUEST_PERMISSIONS", R"({"accessibility":true,"screen_recording":true,"audio":true})");
    // When the request call's answer parses, it is used as it stands, and no state call follows.
    EXPECT_EQ(fw->request_permissions(), (PermissionsState{true, true, true}));
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"permissions_request", "string_free"}));

    for (std::string bad : {R"({"accessibility":true,"screen_recording":true})", "<null>", "[1"}) {
        SCOPED_TRACE(bad);
        env.set("FAKE_CU_REQUEST_PERMISSIONS", bad);
        // When the request answer is incomplete, null or malformed, a fresh permissions_state call
        // supplies the result, which is why the expected state matches FAKE_CU_PERMISSIONS and not
        // the request text.
        EXPECT_EQ(fw->request_permissions(), (PermissionsState{true, false, false}));
        auto calls = take_calls();
        // Only the first call and the presence of a state call are pinned, not the string_free
        // calls in between.
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), "permissions_request");
        EXPECT_NE(std::find(calls.begin(), calls.end(), "permissions_state"), calls.end());
    }
}

TEST_F(FakeFramework, OwnedStringsAreParsedAndHandedBack) {
    load(full_lib);
    env.set("FAKE_CU_PERMISSIONS", "<null>");
    // A null string from the framework is a Native error, "native_null_json", not an empty
    // document.
    auto result = fw->call_json("orvantel_cu_permissions_state_json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, NativeError::Kind::Native);
    EXPECT_EQ(result.error().message, "native_null_json");

    env.set("FAKE_CU_PERMISSIONS", "{oops");
    result = fw->call_json("orvantel_cu_permissions_state_json");
    ASSERT_FALSE(result);
    // A parse failure carries the parser's message and ends with the raw text, "{oops" here.
    EXPECT_TRUE(result.error().message.starts_with("native_json_parse: ")) << result.error().message;
    EXPECT_TRUE(result.error().message.ends_with(": {oops")) << result.error().message;

    env.set("FAKE_CU_PERMISSIONS", "{\"k\":\"a\xff" "b\"}");
    result = fw->call_json("orvantel_cu_permissions_state_json");
    ASSERT_TRUE(result);
    // Byte 0xFF is replaced with U+FFFD before parsing, so a string that is not UTF-8 still
    // parses.
    EXPECT_EQ((*result)["k"], "a\xEF\xBF\xBD" "b");

    // Symbols are looked up by name at call time, and a missing one gives an error that names it.
    result = fw->call_json("orvantel_cu_no_such_function");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("symbol missing: ")) << result.error().message;
    EXPECT_NE(result.error().message.find("orvantel_cu_no_such_function"), std::string::npos);
}

TEST_F(FakeFramework, WithoutStringFreeStringsAreKept) {
    load(ORVANTEL_FAKE_CU_NO_FREE);
    env.set("FAKE_CU_PERMISSIONS", R"([true,false,true])");
    EXPECT_EQ(fw->permissions_state(), (PermissionsState{true, false, true}));
    // This fake exports no string_free, so returned strings are kept rather than freed and only
    // the state call is recorded.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"permissions_state"}));
}

TEST_F(FakeFramework, RevealAndEventLoop) {
    load(full_lib);
    EXPECT_TRUE(fw->reveal_app());
    EXPECT_TRUE(fw->bcu_reveal());
    // reveal_app and bcu_reveal both reach the same window_show export.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"window_show", "window_show"}));
    env.set("FAKE_CU_EVENT_LOOP_EXIT", "-7");
    // The fake's exit code comes back unchanged, negative values included.
    EXPECT_EQ(fw->run_event_loop().value_or(0), -7);
}

TEST_F(FakeFramework, MissingSymbolsFailOnlyTheirOperations) {
    // Each operation looks up its own symbol, so loading succeeds and only the operations whose
    // symbols are missing fail.
    load(ORVANTEL_FAKE_CU_NO_SYMBOLS);
    // The permission calls fall back to the default state instead of reporting an error.
    EXPECT_EQ(fw->permissions_state(), PermissionsState{});
    EXPECT_EQ(fw->request_permissions(), PermissionsState{});

    for (auto result : {fw->reveal_app(), fw->bcu_reveal()}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, NativeError::Kind::Native);
        EXPECT_TRUE(result.error().message.starts_with("symbol missing: ")) << result.error().message;
        EXPECT_NE(result.error().message.find("orvantel_cu_window_show"), std::string::npos);
    }

    auto loop = fw->run_event_loop();
    ASSERT_FALSE(loop);
    // run_event_loop reports a plain string error rather than a NativeError.
    EXPECT_TRUE(loop.error().starts_with("run_event_loop symbol missing: ")) << loop.error();
    EXPECT_NE(loop.error().find("orvantel_cu_run_event_loop"), std::string::npos);

    // Points the manifest at a missing file, so no manifest found elsewhere takes part; with a
    // zero wait, ensure_running reports the missing start symbol.
    env.set("BACKGROUND_COMPUTER_USE_MANIFEST_PATH", (dir / "none.json").string());
    auto started = fw->ensure_running(std::chrono::milliseconds(0));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, NativeError::Kind::Native);
    EXPECT_NE(started.error().message.find("orvantel_cu_start_runtime_json"), std::string::npos);
}

} // namespace
} // namespace orvantel_helper::native
