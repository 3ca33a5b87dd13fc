/*
 * Compiles the TCP-socket Connection once, for the header's extern template.
 */
#include "http/connection_impl.hpp"

namespace orvantel_helper::http {

template class Connection<boost::asio::ip::tcp::socket>;

} // namespace orvantel_helper::http
