#pragma once

#include <boost/asio/buffer.hpp>

#include "util/platform.hpp"

// A keep-alive connection waits for its next request by reading. Asio starts every read with a
// recv on the spot, and after a request has been read and answered that recv almost always fails
// with EAGAIN before the read goes to the reactor: a system call per request for nothing. A read
// that returned fewer bytes than it had room for has emptied the socket's receive queue, and the
// next bytes to arrive raise a readiness event of their own (the reactor waits edge-triggered), so
// the next read can go straight to the reactor. That is what a read into a `ReadUntilDrained`
// buffer tells the reactor: its operation reports such a short read as "exhausted", and the epoll
// reactor then starts the next read on the socket without a recv, until the next readiness event.
// A readiness event that comes while no read waits makes the next read try at once again, so no
// request is missed.
//
// The hook is the reactor's own notion of an exhausted operation, reached by specializing the
// receive operation's perform step for this buffer type (declared here, defined in
// util/asio_impl.cpp with the rest of Asio); it is written against Boost 1.81's epoll reactor
// (Debian 12), and ORVANTEL_HAS_EPOLL_DRAINED_READ turns it on only there (CMake says so when it
// finds another Boost). Elsewhere (another Boost, kqueue on a Mac, the portable build) the type is
// an ordinary one-buffer sequence, and reads behave as Asio's always do.

namespace orvantel_helper::util {

// One mutable buffer, as a buffer sequence of its own type.
struct ReadUntilDrained {
    using value_type = boost::asio::mutable_buffer;
    using const_iterator = boost::asio::mutable_buffer const*;
    boost::asio::mutable_buffer buffer;
    const_iterator begin() const { return &buffer; }
    const_iterator end() const { return &buffer + 1; }
};

} // namespace orvantel_helper::util

#if ORVANTEL_HAS_EPOLL_DRAINED_READ
#include <boost/asio/detail/reactive_socket_recv_op.hpp>

namespace boost::asio::detail {

template <>
reactor_op::status
reactive_socket_recv_op_base<orvantel_helper::util::ReadUntilDrained>::do_perform(reactor_op* base);

} // namespace boost::asio::detail
#endif
