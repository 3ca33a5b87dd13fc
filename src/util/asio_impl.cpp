// Asio and Beast are compiled once, here, for the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>

// The keep-alive read's receive step (see util/drained_read.hpp), beside the Asio it hooks into.
#include "util/drained_read.hpp"

#if ORVANTEL_HAS_EPOLL_DRAINED_READ
namespace boost::asio::detail {

// A short read reports the operation exhausted: the receive queue is empty, so the reactor starts
// the next read without a recv until the next readiness event.
template <>
reactor_op::status
reactive_socket_recv_op_base<orvantel_helper::util::ReadUntilDrained>::do_perform(
    reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    boost::asio::mutable_buffer const& into = o->buffers_.buffer;
    bool const stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, into.data(), into.size(), o->flags_, stream,
                                        o->ec_, o->bytes_transferred_))
        return not_done;
    // Short (an end of stream or an error reads 0): the receive queue is empty.
    if (stream && o->bytes_transferred_ < into.size()) return done_and_exhausted;
    return done;
}

} // namespace boost::asio::detail
#endif
