#pragma once

#include <deque>
#include <memory>
#include <mutex>

#include "support/fake_http_peer.hpp"

namespace orvantel_helper::testing {

using CloudReply = PeerReply;
using CloudRequest = PeerRequest;

// The cloud API: the fake peer answering each request with the next scripted reply (500
// "unscripted" once the script is used up). Like the cloud's own front end for these calls, every
// answer closes its connection.
class FakeCloud : public FakeHttpPeer {
public:
    FakeCloud();

    void script(CloudReply reply);

private:
    struct Script {
        std::mutex mutex;
        std::deque<CloudReply> replies;
    };
    // Shared with the handler, which runs on the peer's connection threads.
    std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

} // namespace orvantel_helper::testing
