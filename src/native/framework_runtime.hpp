#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/native_runtime.hpp"
#include "util/result.hpp"

namespace orvantel_helper::util {
class HttpClient;
}

namespace orvantel_helper::native {

// What the framework search looks at. `current()` reads the process; tests build their own.
struct FrameworkSearch {
    std::optional<std::string> dylib_override;     // ORVANTEL_CU_DYLIB
    std::optional<std::filesystem::path> executable; // the running executable, when known
    std::filesystem::path fixed_bundle = "/Applications/Orvantel.app";

    static FrameworkSearch current();
};

// The nearest of the path and its ancestors whose extension is exactly "app".
std::optional<std::filesystem::path> enclosing_bundle(std::filesystem::path const& path);

// The two places a bundle may hold the framework, in search order.
std::vector<std::filesystem::path> bundle_dylib_candidates(std::filesystem::path const& bundle);

// Every candidate in search order: the override, the executable's bundle, the executable's
// directory, the fixed bundle. The first that exists is the one to load.
std::vector<std::filesystem::path> framework_candidates(FrameworkSearch const& search);

// The NativeRuntime backed by the dynamically loaded framework and the nested runtime it starts.
// Every framework function is looked up again at each use, so a missing symbol fails only the
// operation that needs it. Thread-safe: operations may run at once on any threads (they block, so
// callers use the blocking pool), and no operation throws.
class FrameworkRuntime final : public NativeRuntime {
public:
    // Loads the first existing candidate; nothing (after one warning line) when it cannot be
    // opened, and nothing silently when no candidate exists.
    static std::shared_ptr<FrameworkRuntime> load();
    static std::shared_ptr<FrameworkRuntime> load(FrameworkSearch const& search);

    ~FrameworkRuntime() override;
    FrameworkRuntime(FrameworkRuntime const&) = delete;
    FrameworkRuntime& operator=(FrameworkRuntime const&) = delete;

    // Runs the framework's application event loop on the calling thread until it ends; its exit
    // code, or "run_event_loop symbol missing: {}".
    Result<std::int32_t, std::string> run_event_loop();

    // Calls a framework function that takes nothing and returns an owned JSON string.
    Result<nlohmann::json, NativeError> call_json(char const* symbol);
    // Takes over a string the framework returned: copied (invalid UTF-8 replaced), handed back to
    // orvantel_cu_string_free when that exists, then parsed.
    Result<nlohmann::json, NativeError> parse_owned(char* text);

    // Starts the nested runtime when its manifest names no healthy base URL, then waits for it
    // until `timeout` has passed, polling every 250 ms; its base URL or why it is not up. An
    // untrusted manifest (nested::read_manifest, nested::healthy_runtime) is refused at once.
    Result<std::string, NativeError> ensure_running(std::chrono::milliseconds timeout);

    PermissionsState permissions_state() override;
    PermissionsState request_permissions() override;
    Result<void, NativeError> reveal_app() override;
    BcuState bcu_state() override;
    Result<BcuState, NativeError> bcu_install() override;
    Result<void, NativeError> bcu_reveal() override;
    Result<NativeResponse, NativeError> bcu_proxy(std::string const& method,
                                                  std::string const& path,
                                                  std::optional<std::string> body,
                                                  std::uint64_t timeout_ms) override;

    std::filesystem::path const& library_path() const { return library_path_; }

private:
    FrameworkRuntime(void* library, std::filesystem::path library_path, FrameworkSearch search);

    struct Symbol {
        void* address = nullptr;
        std::string error; // the loader's text when the symbol is missing
    };
    Symbol resolve(char const* name) const;
    Result<std::string, NativeError> owned_text(char* text);
    Result<std::string, NativeError> call_text(char const* symbol);
    Result<std::string, NativeError> ensure_running_impl(std::chrono::milliseconds timeout);
    BcuState bcu_state_impl();
    std::optional<std::filesystem::path> app_bundle() const;

    void* library_;
    std::filesystem::path library_path_;
    FrameworkSearch search_;
    std::shared_ptr<util::HttpClient> client_;
};

} // namespace orvantel_helper::native
