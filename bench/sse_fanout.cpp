// Load client for the run event streams: one thread, non-blocking sockets, epoll. Kept small and
// cheap so that on a 2-core machine it leaves the server its cores (it reports its own CPU share).
//
//   sse_fanout sse  --port P --token PAIRING --subscribers N [--server-pid PID]
//                   [--wait-file F] [--timeout-ms MS]
//       POST /runs, N streams of GET /runs/:id/events?token=…, then DELETE /runs/:id; reports how
//       long the DELETE answer took, when each subscriber had the "done" event and the end of its
//       stream, how many had both events, and the server's CPU per subscriber for the delivery.
//       With --wait-file it prints "subscribed N" once every stream is open and waits for F to
//       exist before the DELETE (the memory bench reads the server's memory meanwhile).
//   sse_fanout idle --port P --connections N --wait-file F
//       N keep-alive connections that each do one GET /health, then prints "ready N" and holds
//       them until F exists.
//
// Loopback only: it connects to 127.0.0.1. Output is one line of key=value pairs.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from t0 to t1 as a double. Every timing in the output goes through it, and setup_s
// divides it by 1e3.
double ms_since(Clock::time_point t0, Clock::time_point t1) {
    return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

// For failing system calls: prints the call's name with strerror(errno) and exits with status 2,
// so nothing may overwrite errno between the failing call and this one.
[[noreturn]] void die(char const* what) {
    std::fprintf(stderr, "sse_fanout: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

// For errors that have no errno behind them. It exits with the same status 2 as die.
[[noreturn]] void fail(std::string const& what) {
    std::fprintf(stderr, "sse_fanout: %s\n", what.c_str());
    std::exit(2);
}

// Lifts the soft open-file limit toward wanted, capped by the hard limit, then rereads the limit
// and exits if it is still too low. main asks for count + 64, so 10000 subscribers need 10064
// descriptors; the extra 64 leave room for the epoll instance, the DELETE connection and the
// standard streams.
void raise_nofile(std::size_t wanted) {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
    // The soft limit cannot go above rlim_max. The result of setrlimit is not checked; the reread
    // below decides.
    rlim_t target = std::min<rlim_t>(lim.rlim_max, static_cast<rlim_t>(wanted));
    if (lim.rlim_cur < target) {
        lim.rlim_cur = target;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    // The reread catches both a refused setrlimit and a hard limit below wanted.
    getrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < wanted)
        fail("open-file limit " + std::to_string(lim.rlim_cur) + " is below " +
             std::to_string(wanted) + " (raise it with ulimit -n)");
}

sockaddr_in loopback(unsigned port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// One request on a fresh blocking connection that the server closes (Connection: close).
std::string exchange(unsigned port, std::string const& request) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) die("socket");
    auto addr = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) die("connect");
    // MSG_NOSIGNAL turns a connection the server has already closed into an error return for die,
    // instead of a SIGPIPE. A short send also counts as failure.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        die("send");
    std::string answer;
    char buf[4096];
    // Reads until recv returns 0 or an error. This relies on Connection: close in the request; the
    // answer keeps the response head in front of the body.
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(fd);
    return answer;
}

// A plain text search for "key":"value" with no JSON parsing. It matches only with no space after
// the colon, and the value runs to the next double quote. For key run_id the pattern is 10
// characters (key.size() + 4), so at ends just past the value's opening quote. It returns empty
// when the key or the closing quote is not found.
std::string json_string_member(std::string const& text, std::string const& key) {
    auto at = text.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    at += key.size() + 4;
    auto end = text.find('"', at);
    return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

// Sum of the on-CPU time of every thread of a process, in nanoseconds (schedstat), or -1.
long long process_cpu_ns(int pid) {
    // With no --server-pid the default 0 lands here. The -1 makes per_sub print -1.
    if (pid <= 0) return -1;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return -1;
    long long total = 0;
    // Each entry under task is one thread of the process, and the first field of its schedstat is
    // its time on CPU in ns. Names starting with '.' skip "." and "..". A thread whose file cannot
    // be opened adds nothing.
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = dir + "/" + e->d_name + "/schedstat";
        FILE* f = std::fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        long long ns = 0;
        if (std::fscanf(f, "%lld", &ns) == 1) total += ns;
        std::fclose(f);
    }
    closedir(d);
    return total;
}

// User plus system CPU of this process in ms: seconds times 1e3 plus microseconds divided by 1e3.
// For example, 1 s user and 250000 µs system give 1250 ms.
double self_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// Any path stat succeeds on counts, so a directory named F also ends a wait.
bool file_exists(std::string const& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// An HTTP/1.1 response read incrementally: the head, then a Content-Length or chunked body.
class ResponseReader {
public:
    // The body path is Length for a Content-Length body, or ChunkSize → ChunkData → ChunkEnd
    // repeated until a zero-size chunk leads to Trailer. Complete and Bad are final: once in
    // either, feed makes no further state change.
    enum class State { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, Complete, Bad };

    // Feeds received bytes; new body bytes are appended to body().
    void feed(char const* data, std::size_t n) {
        in_.append(data, n);
        // pos is the parse cursor in in_. Consumed bytes are erased only once, at the end, so a
        // head or chunk-size line split across reads waits in in_ for the rest.
        std::size_t pos = 0;
        bool progress = true;
        // Loops while a step consumed input or changed state. A step that needs more bytes leaves
        // progress false and ends the call.
        while (progress && state_ != State::Complete && state_ != State::Bad) {
            progress = false;
            switch (state_) {
            case State::Head: {
                auto end = in_.find("\r\n\r\n", pos);
                if (end == std::string::npos) break;
                parse_head(std::string_view(in_).substr(pos, end - pos));
                pos = end + 4;
                progress = true;
                break;
            }
            case State::Length: {
                // take never exceeds remaining_, so bytes past the body are left unread. With 100
                // bytes due and 60 available, it takes 60 and leaves remaining_ at 40. The next
                // pass takes 0, and progress turns false.
                std::size_t take = std::min(remaining_, in_.size() - pos);
                body_.append(in_, pos, take);
                pos += take;
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::Complete;
                progress = take > 0 || state_ == State::Complete;
                break;
            }
            case State::ChunkSize: {
                auto end = in_.find("\r\n", pos);
                if (end == std::string::npos) break;
                char* stop = nullptr;
                // The chunk size is hex, so "1a\r\n" gives 26; strtoull stops at the first non-hex
                // byte. A line starting with no hex digit makes the response Bad.
                remaining_ = std::strtoull(in_.c_str() + pos, &stop, 16);
                if (stop == in_.c_str() + pos) {
                    state_ = State::Bad;
                    break;
                }
                pos = end + 2;
                // A zero-size chunk is the last one; only the trailer lines and the empty line
                // remain.
                state_ = remaining_ == 0 ? State::Trailer : State::ChunkData;
                progress = true;
                break;
            }
            case State::ChunkData: {
                std::size_t take = std::min(remaining_, in_.size() - pos);
                body_.append(in_, pos, take);
                pos += take;
                remaining_ -= take;
                if (remaining_ == 0) state_ = State::ChunkEnd;
                progress = take > 0 || state_ == State::ChunkEnd;
                break;
            }
            // The CRLF after the chunk data is skipped without its two bytes being checked.
            case State::ChunkEnd:
                if (in_.size() - pos < 2) break;
                pos += 2;
                state_ = State::ChunkSize;
                progress = true;
                break;
            case State::Trailer: {
                auto end = in_.find("\r\n", pos);
                if (end == std::string::npos) break;
                // An empty line ends the trailer section. A non-empty trailer line is dropped, and
                // the state stays Trailer.
                state_ = end == pos ? State::Complete : State::Trailer;
                pos = end + 2;
                progress = true;
                break;
            }
            default:
                break;
            }
        }
        // Drops what was parsed, so in_ keeps only the unparsed tail and the next call starts
        // again at 0.
        in_.erase(0, pos);
    }

    State state() const { return state_; }
    // True once a well-formed head has been parsed, including when the whole response is already
    // Complete. on_readable uses it to count each head once.
    bool head_done() const { return state_ != State::Head && state_ != State::Bad; }
    int status() const { return status_; }
    bool chunked() const { return chunked_; }
    std::string const& body() const { return body_; }

private:
    void parse_head(std::string_view head) {
        // "HTTP/1.1 200" is 12 characters, the shortest status line this accepts. The three status
        // digits are read from offset 9, so "HTTP/1.1 404 Not Found" gives 404.
        if (head.size() < 12 || head.substr(0, 5) != "HTTP/") {
            state_ = State::Bad;
            return;
        }
        status_ = std::atoi(std::string(head.substr(9, 3)).c_str());
        // Headers are matched on a lowercased copy, each preceded by CRLF, so case does not matter
        // and the status line is never taken as a header.
        std::string lower(head);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Chunked wins over Content-Length. The header must be written with exactly one space
        // after the colon.
        if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
            chunked_ = true;
            state_ = State::ChunkSize;
            return;
        }
        auto at = lower.find("\r\ncontent-length:");
        // 17 is the length of "\r\ncontent-length:", and strtoull skips the spaces after it. A
        // response with neither header counts as having an empty body and is Complete right after
        // its head.
        remaining_ = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        state_ = remaining_ == 0 ? State::Complete : State::Length;
    }

    State state_ = State::Head;
    std::string in_;
    std::string body_;
    // Bytes still due in the Content-Length body or in the current chunk.
    std::size_t remaining_ = 0;
    int status_ = 0;
    bool chunked_ = false;
};

// One subscriber or idle connection. Its position in conns_ is also its epoll data, which is how
// pump finds it again.
struct Conn {
    int fd = -1;
    // Connecting until the non-blocking connect completes, Waiting once the request is sent,
    // Closed after a failure or a peer close. pump ignores events for Closed.
    enum class Phase { Connecting, Waiting, Closed } phase = Phase::Connecting;
    bool failed = false;
    ResponseReader reader;
    // Set when the response head arrives. It decides whether in_flight_ still counts this
    // connection.
    bool counted_head = false;
    double finished_ms = -1; // since the DELETE was sent: "done" and the end of the stream seen
};

// count means subscribers in sse mode and connections in idle mode. timeout_ms bounds only the
// wait after the DELETE.
struct Options {
    std::string mode;
    unsigned port = 0;
    std::string token;
    std::size_t count = 0;
    int server_pid = 0;
    std::string wait_file;
    int timeout_ms = 10000;
};

// Options come as key/value pairs after the mode; a last key without a value is skipped by the
// loop condition. A non-numeric value makes stoul or stoi throw, and nothing here catches it.
Options parse_args(int argc, char** argv) {
    if (argc < 2) fail("usage: sse_fanout sse|idle --port P ...");
    Options o;
    o.mode = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        std::string value = argv[i + 1];
        if (key == "--port") o.port = static_cast<unsigned>(std::stoul(value));
        else if (key == "--token") o.token = value;
        else if (key == "--subscribers" || key == "--connections") o.count = std::stoul(value);
        else if (key == "--server-pid") o.server_pid = std::stoi(value);
        else if (key == "--wait-file") o.wait_file = value;
        else if (key == "--timeout-ms") o.timeout_ms = std::stoi(value);
        else fail("unknown option " + key);
    }
    // These checks run after every pair is read, so a missing port is reported before a bad mode.
    if (o.port == 0 || o.count == 0) fail("--port and --subscribers/--connections are required");
    if (o.mode != "sse" && o.mode != "idle") fail("mode is sse or idle");
    return o;
}

// One thread and one epoll instance. conns_ is sized once in the constructor and never resized, so
// Conn references and the index computed from &c - conns_.data() stay valid.
class Client {
public:
    explicit Client(Options options) : o_(std::move(options)) {
        epfd_ = epoll_create1(0);
        if (epfd_ < 0) die("epoll_create1");
        conns_.resize(o_.count);
    }

    int run() {
        if (o_.mode == "idle") return run_idle();
        return run_sse();
    }

private:
    // Below the server's listen backlog (128), so no SYN is dropped and retried a second later.
    static constexpr std::size_t max_in_flight = 64;
    // The epoll data of the DELETE connection. pump checks for it before indexing conns_.
    static constexpr std::uint32_t delete_slot = 0xffffffffu;

    // The GET /health requests carry no Connection: close, so the server keeps each connection
    // open after answering. A connection counts as answered when its response is Complete.
    int run_idle() {
        request_ = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        auto t0 = Clock::now();
        // Done when every connection is answered. open_all also stops once every connection is
        // either answered or failed, or after 60 s.
        open_all([this] { return answered_ >= o_.count; }, 60000);
        std::printf("ready %zu\n", answered_);
        std::fflush(stdout);
        // Keeps servicing epoll every 20 ms while waiting for the file, so held connections are
        // still read.
        if (!o_.wait_file.empty())
            while (!file_exists(o_.wait_file)) pump(20);
        std::printf("connections=%zu answered=%zu failed=%zu setup_s=%.3f\n", o_.count, answered_,
                    failed_, ms_since(t0, Clock::now()) / 1e3);
        close_all();
        // Exit status 1 if any connection failed or never answered.
        return answered_ == o_.count ? 0 : 1;
    }

    // Creates a run with a blocking exchange, subscribes count streams to it, then times how the
    // DELETE's cancellation reaches every subscriber.
    int run_sse() {
        std::string body = R"({"skill_id":"bench-sse-fanout"})";
        auto created = exchange(o_.port, "POST /runs HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                                             o_.token +
                                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                                             std::to_string(body.size()) +
                                             "\r\nConnection: close\r\n\r\n" + body);
        // created still holds the response head, but the text search only finds these keys in the
        // JSON body.
        run_id_ = json_string_member(created, "run_id");
        auto stream_token = json_string_member(created, "stream_token");
        // The error shows the first 200 characters of the answer.
        if (run_id_.empty() || stream_token.empty()) fail("POST /runs failed: " + created.substr(0, 200));
        // Sent without Connection: close, so each stream stays open until the server ends it. In
        // on_readable a subscriber counts only with a 200 chunked head.
        request_ = "GET /runs/" + run_id_ + "/events?token=" + stream_token +
                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n";

        auto setup_start = Clock::now();
        // In sse mode answered_ counts 200 chunked heads, so this is done once every subscriber's
        // stream is open.
        open_all([this] { return answered_ >= o_.count; }, 60000);
        double setup_s = ms_since(setup_start, Clock::now()) / 1e3;
        if (!o_.wait_file.empty()) {
            std::printf("subscribed %zu\n", answered_);
            std::fflush(stdout);
            while (!file_exists(o_.wait_file)) pump(20);
        }

        // The DELETE goes on a connection of its own, opened and registered before the clock starts.
        int dfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (dfd < 0) die("socket");
        // The small DELETE request goes out at once instead of waiting on Nagle's algorithm.
        set_nodelay(dfd);
        auto addr = loopback(o_.port);
        // A non-blocking connect normally returns EINPROGRESS. wait_writable lets it finish before
        // the clock starts, keeping connect time out of delete_ms.
        if (connect(dfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
            die("connect");
        wait_writable(dfd);
        epoll_event ev{};
        ev.events = EPOLLIN;
        // Registered before the send, so pump sees the answer from its first call on.
        ev.data.u32 = delete_slot;
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, dfd, &ev) != 0) die("epoll_ctl");
        // Content-Length: 0 and no Connection: close. delete_ms comes from the complete answer, or
        // from the server closing first.
        std::string del = "DELETE /runs/" + run_id_ + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                          o_.token + "\r\nContent-Length: 0\r\n\r\n";

        // Both CPU readings are taken just before t_delete_, so their differences cover the
        // delivery.
        long long cpu0 = process_cpu_ns(o_.server_pid);
        double self0 = self_cpu_ms();
        t_delete_ = Clock::now();
        if (send(dfd, del.data(), del.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(del.size()))
            die("send DELETE");
        // Set after the send. pump, the only caller of on_delete_readable, is not called before
        // this line.
        delete_fd_ = dfd;
        // The loop waits until every subscribed stream is finished or cut short and the DELETE
        // answer is in, or until the deadline. For example, 1000 subscribed with 998 finished, 2
        // cut short and delete_ms_ set ends it.
        auto deadline = t_delete_ + std::chrono::milliseconds(o_.timeout_ms);
        while ((finished_ + cut_short_ < answered_ || delete_ms_ < 0) && Clock::now() < deadline) pump(50);
        auto t_end = Clock::now();
        double self1 = self_cpu_ms();
        // The reading at the end of the wait becomes server_cpu_us_to_last_byte. cpu1, taken after
        // the settle, becomes server_cpu_us_per_sub.
        long long cpu_last = process_cpu_ns(o_.server_pid);
        // The server finishes each stream after its last bytes are out (the handler's coroutines
        // end, the session goes back to reading): let that settle before reading its CPU. Nothing
        // else runs on it meanwhile.
        auto settle = Clock::now() + std::chrono::milliseconds(100);
        while (Clock::now() < settle) pump(20);
        long long cpu1 = process_cpu_ns(o_.server_pid);

        std::vector<double> times;
        std::size_t both = 0;
        // both is checked on every body, finished or not, so a stream cut short after both events
        // still counts.
        for (auto& c : conns_) {
            if (c.finished_ms >= 0) times.push_back(c.finished_ms);
            if (has_both_events(c.reader.body())) ++both;
        }
        std::sort(times.begin(), times.end());
        // Nearest-rank quantile of the sorted times: index ceil(q·n) − 1, at least 0. For n = 1000
        // and q = 0.5, 500.999999 truncates to 500, giving index 499. It returns -1 when no
        // subscriber finished.
        auto rank = [&](double q) {
            if (times.empty()) return -1.0;
            std::size_t i = static_cast<std::size_t>(std::max(1.0, q * static_cast<double>(times.size()) + 0.999999)) - 1;
            return times[std::min(i, times.size() - 1)];
        };
        double window_ms = ms_since(t_delete_, t_end);
        // The ns difference divided by 1e3 gives µs, then by count, which is the requested
        // subscribers rather than those subscribed. For example, 50,000,000 ns over 1000 is 50 µs.
        // It returns -1 if either reading failed.
        auto per_sub = [&](long long a, long long b) {
            return a >= 0 && b >= 0 ? (b - a) / 1e3 / static_cast<double>(o_.count) : -1.0;
        };
        // max_ms is printed only when every requested subscriber finished, otherwise -1.
        // client_cpu_share is this client's CPU ms per wall ms over the DELETE window, so 0.1 is a
        // tenth of a core.
        std::printf("subscribers=%zu subscribed=%zu both=%zu finished=%zu delete_ms=%.3f "
                    "p50_ms=%.3f p99_ms=%.3f max_ms=%.3f server_cpu_us_per_sub=%.2f "
                    "server_cpu_us_to_last_byte=%.2f client_cpu_share=%.3f setup_s=%.3f "
                    "delete_status=%d\n",
                    o_.count, answered_, both, finished_, delete_ms_, rank(0.50), rank(0.99),
                    times.size() == o_.count ? times.back() : -1.0, per_sub(cpu0, cpu1),
                    per_sub(cpu0, cpu_last),
                    window_ms > 0 ? (self1 - self0) / window_ms : 0.0, setup_s, delete_status_);
        std::fflush(stdout);
        // Subscriber sockets are reset by close_all; the DELETE socket is closed normally after
        // them.
        close_all();
        close(dfd);
        // Exit status 0 only when every requested subscriber got both events.
        return both == o_.count ? 0 : 1;
    }

    // Matches the exact bytes of the two cancellation events, including JSON key order and
    // spacing. Any other formatting leaves both at zero.
    static bool has_both_events(std::string const& body) {
        return body.find("event: line\ndata: Run cancelled.\n\n") != std::string::npos &&
               body.find("event: done\ndata: {\"exit_code\":null,\"note\":\"Run cancelled by the "
                         "user.\",\"status\":\"cancelled\",\"type\":\"done\"}\n\n") != std::string::npos;
    }

    static void set_nodelay(int fd) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }

    // A private epoll instance blocks up to 5 s for the connect to complete. The result is not
    // checked here; a connect that did not succeed makes the DELETE send fail and die.
    static void wait_writable(int fd) {
        int ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLOUT;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        epoll_event out{};
        epoll_wait(ep, &out, 1, 5000);
        close(ep);
    }

    // Opens every connection (at most max_connecting in flight) and pumps until done() or the
    // time limit.
    template <class Done> void open_all(Done done, int limit_ms) {
        auto deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
        // Each pass tops up the connects to max_in_flight. in_flight_ drops when a head arrives or
        // a connection fails, which lets more start.
        while (!done() && Clock::now() < deadline) {
            while (next_ < conns_.size() && in_flight_ < max_in_flight) start_connect(next_++);
            // Once every connection is started and each is answered or failed, the loop stops even
            // though done() is false, so failures do not hold it until limit_ms.
            if (next_ == conns_.size() && answered_ + failed_ >= conns_.size()) break;
            pump(50);
        }
    }

    // in_flight_ is counted before the connect, so mark_failed's decrement balances it even when
    // the connect fails at once. EPOLLOUT reports when a pending connect completes.
    void start_connect(std::size_t i) {
        auto& c = conns_[i];
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (c.fd < 0) die("socket");
        ++in_flight_;
        auto addr = loopback(o_.port);
        int rc = connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc != 0 && errno != EINPROGRESS) {
            mark_failed(c);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.u32 = static_cast<std::uint32_t>(i);
        if (epoll_ctl(epfd_, EPOLL_CTL_ADD, c.fd, &ev) != 0) die("epoll_ctl");
    }

    // Repeated calls do nothing after the first, so failed_ counts each connection once. The
    // in-flight slot is freed only while the fd is open and no head has been counted, which
    // mirrors where it was taken.
    void mark_failed(Conn& c) {
        if (c.failed) return;
        if (c.fd >= 0 && !c.counted_head) --in_flight_;
        c.failed = true;
        ++failed_;
        if (c.fd >= 0) {
            close(c.fd);
            c.fd = -1;
        }
        c.phase = Conn::Phase::Closed;
    }

    // At most 512 events per call; further ready connections are reported on the next call. EINTR
    // counts as a call with no events.
    void pump(int timeout_ms) {
        epoll_event events[512];
        int n = epoll_wait(epfd_, events, 512, timeout_ms);
        if (n < 0 && errno != EINTR) die("epoll_wait");
        for (int k = 0; k < n; ++k) {
            // delete_slot is not a valid index into conns_, so it is checked first.
            if (events[k].data.u32 == delete_slot) {
                on_delete_readable();
                continue;
            }
            auto& c = conns_[events[k].data.u32];
            if (c.phase == Conn::Phase::Connecting) on_connected(c);
            else if (c.phase == Conn::Phase::Waiting) on_readable(c);
        }
    }

    // SO_ERROR gives the outcome of the non-blocking connect. The request must go out in one send;
    // a partial send counts as failure. After that the connection watches EPOLLIN only.
    void on_connected(Conn& c) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            mark_failed(c);
            return;
        }
        c.phase = Conn::Phase::Waiting;
        if (send(c.fd, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
            mark_failed(c);
            return;
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        // The index is recomputed from the Conn's address, which equals the one start_connect
        // registered.
        ev.data.u32 = static_cast<std::uint32_t>(&c - conns_.data());
        epoll_ctl(epfd_, EPOLL_CTL_MOD, c.fd, &ev);
    }

    // One recv per event. Epoll is level-triggered here, so any data left over is reported again
    // on the next pump.
    void on_readable(Conn& c) {
        char buf[4096];
        ssize_t n = recv(c.fd, buf, sizeof buf, 0);
        // Nothing to read yet; the connection stays as it is.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n <= 0) {
            // The peer closed: the stream is over, whatever it held.
            epoll_ctl(epfd_, EPOLL_CTL_DEL, c.fd, nullptr);
            close(c.fd);
            c.fd = -1;
            c.phase = Conn::Phase::Closed;
            // A close before any head counts as a failure and frees the in-flight slot. In sse
            // mode a stream closed after its head but before finishing counts as cut short, which
            // lets the wait after the DELETE end.
            if (!c.counted_head) {
                c.failed = true;
                ++failed_;
                --in_flight_;
            } else if (o_.mode == "sse" && c.finished_ms < 0) {
                ++cut_short_; // closed before the end of its stream
            }
            return;
        }
        c.reader.feed(buf, static_cast<std::size_t>(n));
        if (!c.counted_head && c.reader.head_done()) {
            c.counted_head = true;
            --in_flight_;
            // A subscriber needs status 200 and a chunked body; an idle connection needs only 200.
            bool ok = c.reader.status() == 200 && (o_.mode == "idle" || c.reader.chunked());
            if (!ok) {
                mark_failed(c);
                return;
            }
            // In sse mode a connection is answered at its head; in idle mode it is answered when
            // its response is Complete, just below.
            if (o_.mode == "sse") ++answered_;
        }
        // finished_ms = 0 marks an idle connection as counted, so later events do not count it
        // again.
        if (o_.mode == "idle" && c.reader.state() == ResponseReader::State::Complete && c.finished_ms < 0) {
            c.finished_ms = 0;
            ++answered_;
        }
        // Complete means the zero-size chunk and the empty trailer line were read, so the server
        // ended the stream. A stream is timed only once t_delete_ is set, and the time runs from
        // the DELETE send.
        if (o_.mode == "sse" && c.finished_ms < 0 && c.reader.state() == ResponseReader::State::Complete &&
            t_delete_ != Clock::time_point{}) {
            c.finished_ms = ms_since(t_delete_, Clock::now());
            ++finished_;
        }
        // An unparseable response closes the connection as failed.
        if (c.reader.state() == ResponseReader::State::Bad) mark_failed(c);
    }

    // delete_ms_ is taken from whichever comes first, the complete answer or the peer closing.
    // delete_status_ is negated when the body lacks "status":"cancelled", and stays 0 if the peer
    // closed before the answer was complete.
    void on_delete_readable() {
        char buf[4096];
        ssize_t n = recv(delete_fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            // Removed from epoll so a level-triggered end of stream is not reported on every pump.
            // The fd itself is closed at the end of run_sse.
            epoll_ctl(epfd_, EPOLL_CTL_DEL, delete_fd_, nullptr);
            if (delete_ms_ < 0) delete_ms_ = ms_since(t_delete_, Clock::now());
            return;
        }
        delete_reader_.feed(buf, static_cast<std::size_t>(n));
        if (delete_ms_ < 0 && delete_reader_.state() == ResponseReader::State::Complete) {
            delete_ms_ = ms_since(t_delete_, Clock::now());
            delete_status_ = delete_reader_.status();
            if (delete_reader_.body().find("\"status\":\"cancelled\"") == std::string::npos) delete_status_ = -delete_status_;
        }
    }

    // Resets rather than closes, so thousands of client ports do not sit in TIME_WAIT.
    void close_all() {
        // l_onoff 1 with l_linger 0 is what makes close abort the connection.
        linger lg{1, 0};
        for (auto& c : conns_) {
            if (c.fd < 0) continue;
            setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            close(c.fd);
            c.fd = -1;
        }
    }

    Options o_;
    int epfd_ = -1;
    std::vector<Conn> conns_;
    std::string request_;
    std::string run_id_;
    // Index of the next connection to start.
    std::size_t next_ = 0;
    std::size_t in_flight_ = 0; // opened, no answer head yet
    // In sse mode, streams with a 200 chunked head; in idle mode, connections whose answer is
    // complete.
    std::size_t answered_ = 0;
    std::size_t failed_ = 0;
    std::size_t finished_ = 0;
    // Streams closed after their head but before finishing; they count toward the wait after the
    // DELETE.
    std::size_t cut_short_ = 0;
    // Stays zero until the DELETE is sent; on_readable checks for that before timing a stream.
    Clock::time_point t_delete_{};
    int delete_fd_ = -1;
    ResponseReader delete_reader_;
    // -1 until the DELETE answer is in or the connection closes; the wait after the DELETE loops
    // on it.
    double delete_ms_ = -1;
    int delete_status_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    auto options = parse_args(argc, argv);
    // The limit is raised before the Client opens its epoll instance and any socket.
    raise_nofile(options.count + 64);
    Client client(std::move(options));
    return client.run();
}
