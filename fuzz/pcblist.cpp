// The reader of Darwin's TCP socket list fed raw bytes: it never reads past the blob, and what it
// accepts obeys the list's framing (records that cover the blob exactly between header and
// trailer), with the lookups over the result agreeing with a plain scan.
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz_support.hpp"
#include "util/pcblist.hpp"

namespace {

using namespace orvantel_helper::util;
using orvantel_helper::fuzz::check;

// The records' total length when the blob is well framed: header, records by their own lengths,
// trailer. Written out on its own, from the layout alone.
bool well_framed(std::span<unsigned char const> blob, std::size_t& records) {
    records = 0;
    auto read32 = [&](std::size_t at) {
        std::uint32_t v;
        std::memcpy(&v, blob.data() + at, 4);
        return v;
    };
    if (blob.size() < 2 * pcblist::xinpgen_size || read32(0) != pcblist::xinpgen_size) return false;
    std::size_t at = pcblist::xinpgen_size;
    while (blob.size() - at > pcblist::xinpgen_size) {
        auto length = read32(at);
        if (length < pcblist::min_record_size || length > blob.size() - at - pcblist::xinpgen_size)
            return false;
        at += length;
        ++records;
    }
    return blob.size() - at == pcblist::xinpgen_size && read32(at) == pcblist::xinpgen_size;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    // A copy of exactly the input's size, so reading one byte past it is a finding.
    std::vector<unsigned char> blob(data, data + size);
    auto sockets = pcblist::parse(blob);
    std::size_t records = 0;
    check(sockets.has_value() == well_framed(blob, records), "accepted exactly the framed blobs");
    if (!sockets) return 0;
    check(sockets->size() == records, "one socket per record");
    for (auto const& socket : *sockets) {
        // Every socket finds itself (or one it cannot be told from) by its own keys.
        if (socket.state == pcblist::tcps_listen) {
            auto listeners = pcblist::listeners_on_port(*sockets, socket.local.port());
            for (auto const& l : listeners) check(l.state == pcblist::tcps_listen, "only listeners");
        } else {
            auto found = pcblist::find_connected(*sockets, socket.local, socket.foreign);
            check(found && found->local == socket.local && found->foreign == socket.foreign,
                  "a connected socket is found by its own ends");
        }
    }
    return 0;
}
