#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/http/chunk_encode.hpp>

#include "http/stream_io.hpp"
#include "http/types.hpp"

namespace orvantel_helper::http {

// The streamed body of an event stream, written as chunks (HTTP/1.1) or raw bytes until the
// connection closes (HTTP/1.0). Lives on the connection's coroutine; not shared between threads.
template <class Stream>
class EventStreamWriter final : public StreamWriter {
public:
    EventStreamWriter(Stream& stream, bool chunked) : stream_(stream), chunked_(chunked) {}

    boost::asio::awaitable<bool> write(std::string_view bytes) override {
        if (failed_) co_return false;
        if (bytes.empty()) co_return true;
        stream_io::error_code ec;
        auto data = boost::asio::buffer(bytes.data(), bytes.size());
        if (chunked_) ec = co_await stream_io::send_all(stream_, beast_http::make_chunk(data));
        else ec = co_await stream_io::send_all(stream_, data);
        if (ec) failed_ = true;
        co_return !failed_;
    }

    boost::asio::awaitable<bool> write_last(std::string_view bytes) override {
        if (!chunked_ || bytes.empty()) co_return co_await write(bytes);
        if (failed_) co_return false;
        auto ec = co_await stream_io::send_all(
            stream_, boost::beast::buffers_cat(
                         beast_http::make_chunk(boost::asio::buffer(bytes.data(), bytes.size())),
                         beast_http::make_chunk_last()));
        if (ec) failed_ = true;
        ended_ = true;
        co_return !failed_;
    }

    // A socket is watched for readiness without reading from it. An in-memory stream cannot be,
    // so there the watch fires only when its driver calls peer_closed().
    void watch_closed(std::function<void()> on_close) override {
        stop_watching();
        auto watch = std::make_shared<Watch>();
        watch->on_close = std::move(on_close);
        watch_ = watch;
        if constexpr (stream_io::is_socket<Stream>) {
            // A plain handler rather than a coroutine racing the stream: it costs the stream
            // nothing until it fires, and stopping it is a cancel. It holds only the shared
            // watch, which outlives the writer when the cancelled wait completes after the stream
            // is over.
            stream_.async_wait(Stream::wait_read, [watch](stream_io::error_code const& ec) {
                if (!watch->active) return;
                watch->active = false;
                // Anything but a cancellation means the peer closed or sent data we will not read.
                if (ec == boost::asio::error::operation_aborted) return;
                fire(*watch);
            });
        }
    }

    // The client has gone away: what a socket's watch learns by itself.
    void peer_closed() {
        if (watch_ && watch_->active) {
            watch_->active = false;
            fire(*watch_);
        }
    }

    void stop_watching() override {
        if (!watch_) return;
        if (watch_->active) {
            watch_->active = false;
            watch_->on_close = nullptr;
            if constexpr (stream_io::is_socket<Stream>) {
                stream_io::error_code ec;
                stream_.cancel(ec); // only the wait is outstanding on the socket now
            }
        }
        peer_done_ = peer_done_ || watch_->peer_done;
        watch_.reset();
    }

    // Ends the body; true when the connection can carry another request.
    boost::asio::awaitable<bool> finish() {
        stop_watching();
        if (failed_) co_return false;
        if (!chunked_) co_return false; // the end of an HTTP/1.0 stream is the end of the connection
        // write_last sent the end already: the connection goes back to reading requests, even if
        // the client has half-closed it meanwhile or sent its next request (both are read there).
        if (ended_) co_return true;
        if (peer_done_) co_return false;
        auto ec = co_await stream_io::send_all(stream_, beast_http::make_chunk_last());
        co_return !ec;
    }

    ~EventStreamWriter() override { stop_watching(); }

private:
    struct Watch {
        bool active = true;
        bool peer_done = false;
        std::function<void()> on_close;
    };

    static void fire(Watch& watch) {
        watch.peer_done = true;
        auto notify = std::move(watch.on_close);
        notify();
    }

    Stream& stream_;
    bool chunked_;
    bool failed_ = false;
    bool peer_done_ = false;
    bool ended_ = false;
    std::shared_ptr<Watch> watch_;
};

} // namespace orvantel_helper::http
