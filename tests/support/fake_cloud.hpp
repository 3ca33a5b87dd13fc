#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "native/native_runtime.hpp"
#include "state/app_state.hpp"

namespace orvantel_helper::testing {

// One scripted answer of the fake cloud.
struct CloudReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0}; // waited before the answer is written
    bool close_without_answer = false;  // drop the connection instead of answering
};

// One request the fake cloud received.
struct CloudRequest {
    std::string method;
    std::string target;
    std::multimap<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string header(std::string const& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// A real HTTP/1.1 server on 127.0.0.1:0, on its own thread, standing in for the cloud API. It
// answers each request with the next scripted reply (500 "unscripted" once the script is used up)
// and records what it received. Every answer closes its connection.
class FakeCloud {
public:
    FakeCloud();
    ~FakeCloud();
    FakeCloud(FakeCloud const&) = delete;
    FakeCloud& operator=(FakeCloud const&) = delete;

    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>", without a trailing slash.
    std::string base_url() const;

    void script(CloudReply reply);
    std::vector<CloudRequest> requests() const;
    std::size_t request_count() const;

private:
    struct Impl;
    friend struct Impl;

    std::optional<CloudReply> next_reply();
    void record(CloudRequest request);

    mutable std::mutex mutex_;
    std::deque<CloudReply> script_;
    std::vector<CloudRequest> requests_;
    boost::asio::io_context context_;
    std::thread thread_;
    std::uint16_t port_ = 0;
};

// Sets (or, with nothing, unsets) one environment variable and restores it on destruction.
class CloudScopedEnv {
public:
    CloudScopedEnv(char const* name, std::optional<std::string> value);
    ~CloudScopedEnv();
    CloudScopedEnv(CloudScopedEnv const&) = delete;
    CloudScopedEnv& operator=(CloudScopedEnv const&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A fresh helper home in a temporary directory, named by ORVANTEL_HOME while it lives; removed
// with everything in it afterwards.
class CloudTempHome {
public:
    CloudTempHome();
    ~CloudTempHome();

    std::filesystem::path const& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::optional<CloudScopedEnv> env_;
};

// A native runtime for the pairing and status tests: counts reveal_app calls and answers bcu_state
// with a chosen record, optionally waiting until released, so a test can tell whether a handler
// runs these calls off the server thread. Every other operation answers like the stub.
class CloudTestRuntime final : public native::NativeRuntime {
public:
    native::PermissionsState permissions_state() override { return {}; }
    native::PermissionsState request_permissions() override { return {}; }
    Result<void, native::NativeError> reveal_app() override;
    native::BcuState bcu_state() override;
    Result<native::BcuState, native::NativeError> bcu_install() override;
    Result<void, native::NativeError> bcu_reveal() override;
    Result<native::NativeResponse, native::NativeError>
    bcu_proxy(std::string const&, std::string const&, std::optional<nlohmann::json>,
              std::uint64_t) override;

    int reveal_count() const;
    void set_bcu(native::BcuState bcu);
    // From now on bcu_state waits until release_bcu is called.
    void hold_bcu();
    void release_bcu();
    // Waits (up to a generous limit) until a bcu_state call is waiting; false on time-out.
    bool wait_bcu_held();

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int reveals_ = 0;
    native::BcuState bcu_;
    bool hold_ = false;
    int waiting_ = 0;
};

// A state around a new CloudTestRuntime, built with the current environment (ORVANTEL_API_URL).
state::AppState cloud_test_state(std::shared_ptr<CloudTestRuntime> runtime);

// Captures the process-wide log as plain text lines while it lives.
class CloudLogCapture {
public:
    CloudLogCapture();
    ~CloudLogCapture();
    // Everything written so far; ends the capture.
    std::string finish();

private:
    bool capturing_ = false;
    std::string text_;
};

// The whole content of a file, or nothing when it cannot be read.
std::optional<std::string> cloud_read_file(std::filesystem::path const& path);

} // namespace orvantel_helper::testing
