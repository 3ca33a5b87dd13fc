#include "util/http_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <mutex>

#include <curl/curl.h>

#include "util/large_buffer.hpp"

namespace orvantel_helper::util {

namespace {

std::once_flag curl_init;

constexpr long receive_buffer_bytes = 256 * 1024;

struct Transfer {
    HttpResponse response;
    std::size_t limit = 0;
    bool discard = false;
    bool too_large = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (t->discard) return n;
    if (t->response.body.size() + n > t->limit) {
        t->too_large = true;
        return 0; // aborts the transfer
    }
    t->response.body.append(data, n);
    return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        t->response.headers.clear(); // a new response (after a 1xx or a redirect) starts
        return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    std::string name(line.substr(0, colon));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    // The body's buffer is taken once at its announced size (within the cap) rather than grown
    // and copied as the body arrives (a 4 MiB answer was copied about twice over while growing),
    // from the buffers kept between calls when one fits.
    if (name == "content-length" && !t->discard) {
        std::size_t length = 0;
        auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (ec == std::errc() && end == value.data() + value.size()) {
            if (t->response.body.capacity() < std::min(length, t->limit))
                t->response.body = take_large_buffer(std::min(length, t->limit));
        }
    }
    t->response.headers.emplace_back(std::move(name), std::string(value));
    return n;
}

// One easy handle per thread, reset before each request. curl_easy_perform keeps in the easy
// handle the multi handle it drives the transfer with, wake-up socket pair included: a fresh
// handle per request cost that socket pair (a socketpair, four fcntl and two close) and both
// handles' setup on every request, twice per relayed computer-use call (health check and
// forward). The pair lives as long as the thread; blocking-pool threads end after 10 s idle.
struct ThreadHandle {
    CURL* curl = nullptr;
    ~ThreadHandle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

// Reset after each request (HttpClient::perform), so it comes here with no options set.
CURL* thread_handle() {
    thread_local ThreadHandle handle;
    if (handle.curl == nullptr) handle.curl = curl_easy_init();
    return handle.curl;
}

} // namespace

struct HttpClient::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {
    std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    shared_->share = curl_share_init();
    if (shared_->share != nullptr) {
        curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, shared_.get());
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HttpClient::~HttpClient() {
    if (shared_->share != nullptr) curl_share_cleanup(shared_->share);
}

Result<HttpResponse, HttpError> HttpClient::perform(HttpRequest const& request) {
    CURL* curl = thread_handle();
    if (curl == nullptr) return tl::unexpected(HttpError{HttpError::Kind::Other, "curl_easy_init failed"});
    Transfer transfer;
    transfer.limit = request.max_response_bytes;
    transfer.discard = request.discard_body;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    for (auto const& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // Bodies are sent whole; an Expect: 100-continue round trip would only add latency.
    headers = curl_slist_append(headers, "Expect:");

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // Only a HEAD answer has no body. Asking the library to skip the body of any other answer
    // (CURLOPT_NOBODY beside another method) would leave that body unread on a connection the
    // pool then hands to the next request, which would read it as its own answer.
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // curl reads 16 KiB at a time by default: a 4 MiB answer took 256 recv and as many poll
    // calls, a fifth of the relay's CPU on the bench machine. Under glibc's mmap threshold
    // (512 KiB, app::tune_allocator), so the buffer comes from the heap and is not faulted in
    // afresh for every request.
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, receive_buffer_bytes);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // "*" matches every host, so neither CURLOPT_PROXY nor the *_proxy variables apply.
    if (request.no_proxy) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (request.connect_timeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_timeout.count()));
    if (request.timeout.count() > 0)
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (shared_->share != nullptr) curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);

    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // The handle outlives this client: it lets go of the client's share (and of every pointer
    // into this call's frame) before it waits for the thread's next request.
    curl_easy_setopt(curl, CURLOPT_SHARE, nullptr);
    curl_easy_reset(curl);
    curl_slist_free_all(headers);

    if (transfer.too_large)
        return tl::unexpected(HttpError{HttpError::Kind::TooLarge, "response body too large"});
    if (code != CURLE_OK) {
        std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
        auto kind = code == CURLE_OPERATION_TIMEDOUT ? HttpError::Kind::Timeout
                    : (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                       code == CURLE_COULDNT_RESOLVE_PROXY)
                        ? HttpError::Kind::Connect
                        : HttpError::Kind::Other;
        return tl::unexpected(HttpError{kind, std::move(message)});
    }
    transfer.response.status = static_cast<unsigned>(status);
    return std::move(transfer.response);
}

} // namespace orvantel_helper::util
