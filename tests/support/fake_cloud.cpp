/*
 * Answers each request with the next reply queued by script(), in queue order, with every
 * connection closed after its answer.
 */
#include "support/fake_cloud.hpp"

namespace orvantel_helper::testing {

FakeCloud::FakeCloud() {
    set_behaviour({.keep_alive = false});
    // The lambda holds its own shared_ptr to the queue, which the connection threads use under the
    // queue's mutex.
    set_handler([script = script_](PeerRequest const&) {
        std::lock_guard lock(script->mutex);
        // Once the queue is empty, each request gets 500 "unscripted".
        if (script->replies.empty()) return CloudReply{500, "unscripted", "text/plain"};
        auto reply = std::move(script->replies.front());
        script->replies.pop_front();
        return reply;
    });
}

void FakeCloud::script(CloudReply reply) {
    std::lock_guard lock(script_->mutex);
    script_->replies.push_back(std::move(reply));
}

} // namespace orvantel_helper::testing
