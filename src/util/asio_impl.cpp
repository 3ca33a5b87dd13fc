// Asio and Beast are compiled once, here, for the whole program.
#include "util/platform.hpp"

#if ORVANTEL_HAS_REACTOR_RECORD_SLAB
#include <boost/asio/detail/epoll_reactor.hpp>

#include "util/record_slab.hpp"

// The epoll reactor keeps a record for every socket it has open and never frees one: a closed
// socket's record waits in the reactor's pool for the next socket. Made by plain `new` as
// connections arrive, these records end up scattered among the connections' own memory, and after
// a flood of connections they pin most of the heap pages the flood used (see util/record_slab.hpp).
// These specialisations of the pool's two allocation points, seen before the reactor's code below
// is compiled, keep the records on pages of their own. Only this file compiles the reactor
// (BOOST_ASIO_SEPARATE_COMPILATION), so no other file makes the records the plain way.
namespace boost::asio::detail {
namespace {
orvantel_helper::util::RecordSlab* descriptor_records = nullptr;
}

template <>
epoll_reactor::descriptor_state*
object_pool_access::create<epoll_reactor::descriptor_state, bool>(bool locking) {
    // Never destroyed: a reactor may outlive the statics of this file.
    static auto* const slab = descriptor_records =
        new orvantel_helper::util::RecordSlab(sizeof(epoll_reactor::descriptor_state));
    void* memory = slab->allocate();
    try {
        return ::new (memory) epoll_reactor::descriptor_state(locking);
    } catch (...) {
        slab->deallocate(memory);
        throw;
    }
}

template <>
void object_pool_access::destroy<epoll_reactor::descriptor_state>(
    epoll_reactor::descriptor_state* state) {
    state->~descriptor_state();
    descriptor_records->deallocate(state);
}
} // namespace boost::asio::detail
#endif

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
