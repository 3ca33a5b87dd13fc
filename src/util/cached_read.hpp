#pragma once

#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "util/blocking_pool.hpp"

namespace orvantel_helper::util {

// A read that never blocks a server thread: `read(true)` runs here and must answer only from what
// the kernel holds in memory (ReadFileOptions::cached_only, open_without_waiting), failing with an
// error whose would_wait() is true where it would have to wait for a disk; then `read(false)`
// runs on the blocking pool and the caller resumes on its own executor with that result. Where
// the platform has no cached reads, every read goes to the pool.
//
// A file the kernel holds (a token file read a moment ago, a run log just written) costs a copy
// here; the hop to the pool and back cost more: 2.7 context switches and a contended mutex per
// request.
template <class Read>
boost::asio::awaitable<std::invoke_result_t<Read&, bool>> read_cached_else_pool(Read& read) {
    auto result = read(true);
    if (result || !result.error().would_wait()) co_return result;
    co_return co_await BlockingPool::instance().run([&read] { return read(false); });
}

} // namespace orvantel_helper::util
