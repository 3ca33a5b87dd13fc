#pragma once

#include <filesystem>

#include "support/fake_http_peer.hpp"

namespace orvantel_helper::testing {

using NestedRequest = PeerRequest;
using NestedReply = PeerReply;
using NestedBehaviour = PeerBehaviour;

// The nested computer-use runtime: the fake peer with its GET /health, and the manifest that
// names it.
class FakeNestedRuntime : public FakeHttpPeer {
public:
    FakeNestedRuntime() : FakeHttpPeer(true) {}

    // Writes {"baseURL": base_url()} to the path.
    void write_manifest(std::filesystem::path const& path) const;
};

} // namespace orvantel_helper::testing
