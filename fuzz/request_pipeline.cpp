// The whole request pipeline fed raw bytes: the daemon's own connection code, route table and
// handlers with the stub runtime, over an in-memory stream (no socket, so many more inputs per
// second). Each input is served as it stands (one or more requests, malformed or not), the
// client's side closed after it, and everything the server answers is kept until it closes.
// Findings: a sanitizer report, a handler that throws (answered with the bare 500 the connection
// sends then), or a connection that never ends (libFuzzer's time-out).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.hpp"
#include "native/stub_runtime.hpp"
#include "routes/table.hpp"
#include "support/memory_connection.hpp"

namespace {

using namespace orvantel_helper;

// The state every input is served with: a throw-away home with one run log to read, and a cloud
// where nothing listens, so a pairing exchange fails at once.
state::AppState& shared_state() {
    static state::AppState* state = [] {
        auto const& home = fuzz::temp_home();
        ::setenv("ORVANTEL_API_URL", "http://127.0.0.1:1", 1);
        for (char const* proxy : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY",
                                  "HTTPS_PROXY", "ALL_PROXY"})
            ::unsetenv(proxy);
        std::filesystem::create_directories(home / "logs" / "runs");
        std::FILE* log = std::fopen((home / "logs" / "runs" / "run-fuzz.log").c_str(), "w");
        if (log != nullptr) {
            std::fputs("first line\nsecond line \xff\xfe\n", log);
            std::fclose(log);
        }
        // Never destroyed: blocking-pool threads may outlive the last input.
        return new state::AppState(
            state::AppState::with_runtime(std::make_shared<native::StubRuntime>()));
    }();
    return *state;
}

// A handler that threw is answered by the session with a bare 500; every 500 a handler means to
// send carries a JSON body.
void check_no_bare_500(std::string_view answer) {
    for (auto at = answer.find(" 500 "); at != std::string_view::npos;
         at = answer.find(" 500 ", at + 1)) {
        auto line_start = answer.rfind('\n', at);
        line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
        if (answer.substr(line_start, 5) != "HTTP/") continue;
        auto head_end = answer.find("\r\n\r\n", at);
        auto head = answer.substr(at, head_end == std::string_view::npos ? answer.npos
                                                                           : head_end - at);
        fuzz::check(head.find("content-type") != std::string_view::npos ||
                        head.find("Content-Type") != std::string_view::npos,
                    "a handler threw (bare 500 answer)");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view input(reinterpret_cast<char const*>(data), size);
    bool ended = false;
    auto answer = testing::exchange_in_memory(shared_state(), routes::table(), input,
                                              {.ended = &ended});
    fuzz::check(ended, "the connection neither answered nor closed");
    check_no_bare_500(answer);
    if (!answer.empty())
        fuzz::check(answer.starts_with("HTTP/1."), "the answer does not start with a status line");
    return 0;
}
