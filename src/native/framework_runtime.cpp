/*
 * Finds the native library among candidate paths in a fixed order, opens it with dlopen, and calls
 * its exported C functions by name, resolving each symbol at the time of the call. Text a library
 * function returns is copied as UTF-8 and handed back to the library's own free function; JSON
 * replies are parsed from that copy. The nested-runtime helpers and the shared HTTP client then
 * make sure a runtime is up, read its state, and forward requests to it. The library handle stays
 * open until the FrameworkRuntime is destroyed.
 */
#include "native/framework_runtime.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

#include <dlfcn.h>
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "util/platform.hpp"

#include "native/nested_runtime.hpp"
#include "util/env.hpp"
#include "util/utf8.hpp"
#include "util/http_client.hpp"
#include "util/json.hpp"
#include "util/json_object_reader.hpp"
#include "util/log.hpp"

namespace orvantel_helper::native {

namespace {

constexpr std::string_view log_target = "orvantel_helper::native::framework_runtime";
constexpr char const* dylib_name = "libOrvantelComputerUse.dylib";
// The longest bcu_install waits for the nested runtime to come up.
constexpr auto install_timeout = std::chrono::seconds(30);
// The pause between health checks while ensure_running_impl waits for the runtime.
constexpr auto poll_interval = std::chrono::milliseconds(250);

// The running executable with every symbolic link resolved, so that a link to the binary (from a
// bin directory on PATH, say) still finds the application bundle around the real file. Darwin
// gives the path the program was started by, which may be a link or relative.
std::optional<std::filesystem::path> executable_path() {
#if ORVANTEL_DARWIN
    // The first call, with no buffer, only reports the size needed; the second fills a buffer of
    // that size.
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
    // The buffer may hold trailing NUL bytes, so it is cut at the first one.
    buffer.resize(std::strlen(buffer.c_str()));
    std::filesystem::path path(buffer);
#else
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
#endif
    std::error_code resolve_ec;
    auto resolved = std::filesystem::canonical(path, resolve_ec);
    // When the path cannot be resolved, the unresolved path is still better than nothing.
    if (resolve_ec) return path;
    return resolved;
}

bool path_exists(std::filesystem::path const& path) {
    std::error_code ec;
    // An empty path counts as absent, and so does one whose check fails, since exists with an
    // error_code returns false then.
    return !path.empty() && std::filesystem::exists(path, ec);
}

std::string path_text(std::filesystem::path const& path) { return util::utf8_lossy(path.string()); }

} // namespace

FrameworkSearch FrameworkSearch::current() {
    FrameworkSearch search;
    search.dylib_override = util::env_raw("ORVANTEL_CU_DYLIB");
    search.executable = executable_path();
    return search;
}

std::optional<std::filesystem::path> enclosing_bundle(std::filesystem::path const& path) {
    // Walks up from the path and returns the nearest ancestor ending in ".app":
    // "/Applications/X.app/Contents/MacOS/helper" gives "/Applications/X.app".
    for (auto p = path; !p.empty(); p = p.parent_path()) {
        if (p.extension() == ".app") return p;
        // The root is its own parent, so without this check the loop would never end there.
        if (p == p.parent_path()) break;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> bundle_dylib_candidates(std::filesystem::path const& bundle) {
    auto frameworks = bundle / "Contents" / "Frameworks";
    return {frameworks / dylib_name,
            frameworks / "OrvantelComputerUse.framework" / "OrvantelComputerUse"};
}

// The order decides which file load picks: the environment override, then the bundle around the
// executable, then the library beside the executable, then the fixed bundle.
std::vector<std::filesystem::path> framework_candidates(FrameworkSearch const& search) {
    std::vector<std::filesystem::path> out;
    if (search.dylib_override) out.emplace_back(*search.dylib_override);
    if (search.executable) {
        if (auto bundle = enclosing_bundle(*search.executable)) {
            auto inside = bundle_dylib_candidates(*bundle);
            out.insert(out.end(), inside.begin(), inside.end());
        }
        out.push_back(search.executable->parent_path() / dylib_name);
    }
    auto fixed = bundle_dylib_candidates(search.fixed_bundle);
    out.insert(out.end(), fixed.begin(), fixed.end());
    return out;
}

std::shared_ptr<FrameworkRuntime> FrameworkRuntime::load() {
    return load(FrameworkSearch::current());
}

std::shared_ptr<FrameworkRuntime> FrameworkRuntime::load(FrameworkSearch const& search) {
    auto candidates = framework_candidates(search);
    // Only the first existing candidate is tried; if dlopen fails on it, load returns nothing
    // without trying later ones.
    auto chosen = std::find_if(candidates.begin(), candidates.end(), path_exists);
    if (chosen == candidates.end()) return nullptr;
    // A path without "/" would make the loader search its own directories instead of opening the
    // file that was found.
    auto open_path = chosen->string();
    // "libOrvantelComputerUse.dylib" becomes "./libOrvantelComputerUse.dylib".
    if (open_path.find('/') == std::string::npos) open_path = "./" + open_path;
    // RTLD_LAZY binds functions at first use; RTLD_LOCAL keeps the library's symbols out of the
    // global namespace, so they are reached only through dlsym on this handle.
    void* library = ::dlopen(open_path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        char const* error = ::dlerror();
        log::warn(log_target, "[helper] failed to load native framework {}: {}",
                  path_text(*chosen), error != nullptr ? error : "unknown error");
        return nullptr;
    }
    log::info(log_target, "[helper] native framework loaded from {}", path_text(*chosen));
    return std::shared_ptr<FrameworkRuntime>(new FrameworkRuntime(library, *chosen, search));
}

FrameworkRuntime::FrameworkRuntime(void* library, std::filesystem::path library_path,
                                   FrameworkSearch search)
    : library_(library), library_path_(std::move(library_path)), search_(std::move(search)),
      client_(std::make_shared<util::HttpClient>()) {}

// Runs when the last shared pointer goes, which includes the one held by the loader's event-loop
// function.
FrameworkRuntime::~FrameworkRuntime() { ::dlclose(library_); }

FrameworkRuntime::Symbol FrameworkRuntime::resolve(char const* name) const {
    ::dlerror(); // clear a stale error of this thread
    Symbol symbol;
    symbol.address = ::dlsym(library_, name);
    if (symbol.address == nullptr) {
        char const* error = ::dlerror();
        // dlsym can return null without setting an error, for a symbol whose value is null; the
        // message is then made up from the name.
        symbol.error = error != nullptr ? error : fmt::format("{}: symbol is null", name);
    }
    return symbol;
}

Result<std::string, NativeError> FrameworkRuntime::owned_text(char* text) {
    if (text == nullptr) return tl::unexpected(NativeError::native("native_null_json"));
    // The text is copied before it is freed, and the library's own free function releases it, so
    // the memory goes back to the allocator that made it.
    auto copy = util::utf8_lossy(text);
    if (auto free_fn = resolve("orvantel_cu_string_free"); free_fn.address != nullptr)
        reinterpret_cast<void (*)(char*)>(free_fn.address)(text);
    return copy;
}

Result<nlohmann::json, NativeError> FrameworkRuntime::parse_owned(char* text) {
    auto copy = owned_text(text);
    if (!copy) return tl::unexpected(copy.error());
    auto parsed = util::parse_json(*copy);
    // The parse error message carries the whole copied text, to show what the library returned.
    if (!parsed)
        return tl::unexpected(
            NativeError::native(fmt::format("native_json_parse: {}: {}", parsed.error(), *copy)));
    return std::move(parsed->value);
}

Result<std::string, NativeError> FrameworkRuntime::call_text(char const* name) {
    auto symbol = resolve(name);
    if (symbol.address == nullptr)
        return tl::unexpected(NativeError::native("symbol missing: " + symbol.error));
    return owned_text(reinterpret_cast<char* (*)()>(symbol.address)());
}

Result<nlohmann::json, NativeError> FrameworkRuntime::call_json(char const* name) {
    auto symbol = resolve(name);
    if (symbol.address == nullptr)
        return tl::unexpected(NativeError::native("symbol missing: " + symbol.error));
    return parse_owned(reinterpret_cast<char* (*)()>(symbol.address)());
}

// Blocks for as long as the library's event loop runs; its failure is plain text, not a
// NativeError, as LoadedFramework expects.
Result<std::int32_t, std::string> FrameworkRuntime::run_event_loop() {
    auto symbol = resolve("orvantel_cu_run_event_loop");
    if (symbol.address == nullptr)
        return tl::unexpected("run_event_loop symbol missing: " + symbol.error);
    return reinterpret_cast<std::int32_t (*)()>(symbol.address)();
}

PermissionsState FrameworkRuntime::permissions_state() {
    try {
        auto text = call_text("orvantel_cu_permissions_state_json");
        // Any failure, whether a missing symbol, unparsable text or an exception, yields a
        // default-constructed PermissionsState.
        if (!text) return {};
        return parse_permissions(*text).value_or(PermissionsState{});
    } catch (std::exception const&) {
        return {};
    }
}

PermissionsState FrameworkRuntime::request_permissions() {
    try {
        auto text = call_text("orvantel_cu_permissions_request_json");
        if (text) {
            if (auto permissions = parse_permissions(*text)) return *permissions;
        }
    } catch (std::exception const&) {
    }
    // When the request cannot be made or its reply cannot be parsed, the current state is read
    // instead.
    return permissions_state();
}

Result<void, NativeError> FrameworkRuntime::reveal_app() {
    auto symbol = resolve("orvantel_cu_window_show");
    if (symbol.address == nullptr)
        return tl::unexpected(NativeError::native("symbol missing: " + symbol.error));
    reinterpret_cast<void (*)()>(symbol.address)();
    return {};
}

// The same call as reveal_app.
Result<void, NativeError> FrameworkRuntime::bcu_reveal() { return reveal_app(); }

Result<std::string, NativeError>
FrameworkRuntime::ensure_running(std::chrono::milliseconds timeout) {
    try {
        return ensure_running_impl(timeout);
    } catch (std::exception const& e) {
        return tl::unexpected(NativeError::native(e.what()));
    }
}

// Three stages in order: an already healthy runtime is returned at once; otherwise the library is
// asked to start one, and the base URL in its reply is used if it answers health checks and its
// listener is the user's own; otherwise the manifest is polled until the deadline.
Result<std::string, NativeError> FrameworkRuntime::ensure_running_impl(
    std::chrono::milliseconds timeout) {
    using Kind = nested::ManifestError::Kind;
    // An untrusted manifest does not become trusted by waiting, and starting the runtime would
    // not replace it: it is refused at once.
    if (auto base = nested::healthy_runtime(*client_)) return std::move(*base);
    else if (base.error().kind == Kind::Untrusted)
        return tl::unexpected(NativeError::bcu_unavailable(std::move(base.error().message)));

    auto start = resolve("orvantel_cu_start_runtime_json");
    if (start.address == nullptr)
        return tl::unexpected(NativeError::native("symbol missing: " + start.error));
    // Start options are passed as an empty JSON object.
    static constexpr char options[] = "{}";
    auto reply = parse_owned(reinterpret_cast<char* (*)(char const*)>(start.address)(options));
    if (!reply) return tl::unexpected(reply.error());
    // A base URL whose listener is not the user's own is not taken from the reply either; the
    // manifest then decides.
    if (auto base = nested::base_url_of(*reply);
        base && nested::health_ok(*client_, *base) && nested::listener_is_own(*base))
        return std::move(*base);

    // The deadline starts after the start call returns, so the timeout bounds only the polling: 30
    // s at a 250 ms pause allows about 120 checks, fewer when each check takes time.
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    std::string last_error = "nested runtime did not come up";
    // A reply's "error" member is the message if nothing comes up; each later poll replaces it
    // with its own error.
    if (auto error = util::JsonObjectReader(*reply).optional_string("error"))
        last_error = std::move(*error);
    for (;;) {
        // Checked before each poll, so a zero timeout returns the start reply's error without
        // polling.
        if (std::chrono::steady_clock::now() >= deadline)
            return tl::unexpected(NativeError::bcu_unavailable(std::move(last_error)));
        auto base = nested::healthy_runtime(*client_);
        if (base) return std::move(*base);
        if (base.error().kind == Kind::Untrusted)
            return tl::unexpected(NativeError::bcu_unavailable(std::move(base.error().message)));
        last_error = std::move(base.error().message);
        std::this_thread::sleep_for(poll_interval);
    }
}

std::optional<std::filesystem::path> FrameworkRuntime::app_bundle() const {
    if (search_.executable) {
        // A bundle around the executable wins; the fixed bundle is reported only when it exists on
        // disk.
        if (auto bundle = enclosing_bundle(*search_.executable)) return bundle;
    }
    if (path_exists(search_.fixed_bundle)) return search_.fixed_bundle;
    return std::nullopt;
}

BcuState FrameworkRuntime::bcu_state() {
    try {
        return bcu_state_impl();
    } catch (std::exception const& e) {
        BcuState state;
        // Even on an exception the library is known to be loaded, so the state still says
        // installed, with the library path and the error text.
        state.installed = true;
        state.binary_path = path_text(library_path_);
        state.last_error = e.what();
        return state;
    }
}

BcuState FrameworkRuntime::bcu_state_impl() {
    auto permissions = permissions_state();
    BcuState state;
    state.installed = true;
    state.accessibility = permissions.accessibility;
    state.screen_recording = permissions.screen_recording;
    // Ready only when both permissions are granted.
    state.permissions_ready = permissions.accessibility && permissions.screen_recording;
    if (auto bundle = app_bundle()) state.app_path = path_text(*bundle);
    state.binary_path = path_text(library_path_);

    auto base = nested::healthy_runtime(*client_);
    if (!base) {
        switch (base.error().kind) {
        // An unreadable manifest leaves last_error empty, while an unhealthy runtime and an
        // untrusted manifest each set a message.
        case nested::ManifestError::Kind::Unreadable: break;
        case nested::ManifestError::Kind::Unhealthy:
            state.last_error = "nested_runtime_not_running";
            break;
        case nested::ManifestError::Kind::Untrusted:
            state.last_error = NativeError::bcu_unavailable(base.error().message).display();
            break;
        }
        return state;
    }
    state.running = true;
    state.base_url = *base;
    // Bootstrap data is fetched only from a runtime that passed its health check; on failure the
    // state still reports it running, along with the error.
    auto bootstrap = nested::get_json(*client_, *base, "/v1/bootstrap");
    if (!bootstrap) {
        state.last_error = "bootstrap_failed: " + bootstrap.error().display();
        return state;
    }
    nested::apply_bootstrap(state, *bootstrap);
    return state;
}

Result<BcuState, NativeError> FrameworkRuntime::bcu_install() {
    // Starting may take up to install_timeout; the state is then read afresh rather than built
    // from the base URL.
    auto base = ensure_running(install_timeout);
    if (!base) return tl::unexpected(base.error());
    return bcu_state();
}

Result<NativeResponse, NativeError> FrameworkRuntime::bcu_proxy(std::string const& method,
                                                                std::string const& path,
                                                                std::optional<std::string> body,
                                                                std::uint64_t timeout_ms) {
    try {
        // Bounded so the deadline arithmetic cannot overflow; a year is as good as forever here.
        constexpr std::uint64_t longest = 365ull * 24 * 3600 * 1000;
        auto base = ensure_running(
            std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, longest))));
        if (!base) return tl::unexpected(base.error());
        // The method is checked only after ensure_running, so a request with a bad method can
        // still start the runtime before it is refused.
        if (!nested::is_method_token(method))
            return tl::unexpected(NativeError::native("invalid method: invalid HTTP method"));
        return nested::forward(*client_, *base, method, path, std::move(body));
    } catch (std::exception const& e) {
        return tl::unexpected(NativeError::native(std::string("bcu_request_failed: ") + e.what()));
    }
}

} // namespace orvantel_helper::native
