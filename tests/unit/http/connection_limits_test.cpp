// The connection registry's caps and eviction order, and the body budget's waits, without sockets:
// the slots' phases are set as a connection would set them.
#include "http/connection_limits.hpp"

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace orvantel_helper::http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Registry {
    explicit Registry(std::size_t cap, std::size_t descriptors = 0) {
        ConnectionLimits limits;
        limits.max_connections = cap;
        limits.descriptor_reserve = 2;
        registry = std::make_shared<ConnectionRegistry>(limits, descriptors);
    }
    // Admits a connection named `name`; its close is recorded in `closed`.
    std::shared_ptr<ConnectionSlot> open(std::string name) {
        auto slot = registry->admit();
        if (slot) registry->attach(*slot, [this, name] { closed.push_back(name); });
        return slot;
    }
    std::shared_ptr<ConnectionRegistry> registry;
    std::vector<std::string> closed;
};

TEST(ConnectionRegistry, AtTheCapTheLongestIdleGoesFirstThenTheEarliestIncompleteHead) {
    Registry r(4);
    auto const t0 = Clock::now();
    auto a = r.open("a"), b = r.open("b"), c = r.open("c"), d = r.open("d");
    a->idle(t0 + 10s);
    b->idle(t0 + 5s); // idle longest
    ASSERT_TRUE(c->reading_head(t0 + 1s));
    ASSERT_TRUE(d->busy());

    auto e = r.open("e");
    ASSERT_TRUE(e);
    EXPECT_EQ(r.closed, std::vector<std::string>{"b"});
    EXPECT_FALSE(b->busy()) << "a closed connection learns it when its request arrives";
    ASSERT_TRUE(e->busy());

    auto f = r.open("f"); // a is idle: an incomplete head is closed only when none is
    ASSERT_TRUE(f && f->busy());
    auto g = r.open("g"); // now c, the only head
    ASSERT_TRUE(g && g->busy());
    EXPECT_EQ(r.closed, (std::vector<std::string>{"b", "a", "c"}));

    // Every connection's head is complete: the new one is refused, none is closed.
    EXPECT_EQ(r.open("h"), nullptr);
    EXPECT_EQ(r.closed.size(), 3u);
    EXPECT_EQ(r.registry->connections(), 4u);

    // An event stream does not count against the cap; a closed connection frees its place.
    d->streaming(true);
    auto i = r.open("i");
    ASSERT_TRUE(i);
    EXPECT_EQ(r.registry->connections(), 4u);
    EXPECT_EQ(r.registry->streams(), 1u);
    i.reset();
    EXPECT_EQ(r.registry->connections(), 3u);
    EXPECT_EQ(r.closed.size(), 3u);
}

TEST(ConnectionRegistry, EventStreamsCountAgainstTheDescriptorsOnly) {
    // 30 descriptors less a reserve of 2: 28 connections in all, event streams included.
    Registry r(100, 30);
    std::vector<std::shared_ptr<ConnectionSlot>> streams;
    for (int i = 0; i < 27; ++i) {
        streams.push_back(r.open("s" + std::to_string(i)));
        ASSERT_TRUE(streams.back() && streams.back()->busy());
        streams.back()->streaming(true);
    }
    auto idle = r.open("idle");
    ASSERT_TRUE(idle);
    idle->idle(Clock::now());
    auto next = r.open("next"); // the descriptors are used up: the idle one makes room
    ASSERT_TRUE(next && next->busy());
    EXPECT_EQ(r.closed, std::vector<std::string>{"idle"});
    EXPECT_EQ(r.open("refused"), nullptr) << "an event stream is never closed for a newcomer";
}

TEST(ConnectionRegistry, MemoryIsGivenBackWhenConnectionsFallWellBelowTheirPeak) {
    ConnectionLimits limits;
    int given_back = 0;
    limits.give_back_memory = [&given_back] { ++given_back; };
    auto registry = std::make_shared<ConnectionRegistry>(limits, 0);
    std::vector<std::shared_ptr<ConnectionSlot>> slots;
    for (int i = 0; i < 1000; ++i) slots.push_back(registry->admit());
    while (slots.size() > 600) slots.pop_back();
    EXPECT_EQ(given_back, 0);
    while (slots.size() > 400) slots.pop_back();
    EXPECT_EQ(given_back, 1); // below half of the peak
    slots.clear();
    EXPECT_GE(given_back, 3); // and at each further halving
    int const after_flood = given_back;
    for (int i = 0; i < 10; ++i) slots.push_back(registry->admit());
    slots.clear();
    EXPECT_EQ(given_back, after_flood) << "a few connections are no flood";
}

TEST(BodyBudget, AskersWaitInTurnUntilBytesAreGivenBack) {
    boost::asio::io_context context;
    BodyBudget budget(100);
    std::vector<std::string> granted;
    auto ask = [&](std::string name, std::size_t bytes) {
        boost::asio::co_spawn(
            context,
            [&, name, bytes]() -> boost::asio::awaitable<void> {
                auto got = co_await budget.acquire(bytes);
                granted.push_back(name + "=" + std::to_string(got));
            },
            boost::asio::detached);
        context.run_for(10ms);
        context.restart();
    };
    ask("a", 60);
    ask("b", 60);   // waits for a
    ask("c", 10);   // would fit, but waits its turn behind b
    ask("d", 1000); // more than the whole budget is capped at the whole
    EXPECT_EQ(granted, std::vector<std::string>{"a=60"});
    budget.release(60);
    context.run_for(10ms);
    context.restart();
    EXPECT_EQ(granted, (std::vector<std::string>{"a=60", "b=60", "c=10"}));
    budget.release(70);
    context.run_for(10ms);
    EXPECT_EQ(granted, (std::vector<std::string>{"a=60", "b=60", "c=10", "d=100"}));
    EXPECT_EQ(budget.available(), 0u);
}

} // namespace
} // namespace orvantel_helper::http
