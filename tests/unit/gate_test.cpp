// The bound on connections that have not signed in.
#include "server/gate.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace velorin::server {
namespace {

namespace ip = boost::asio::ip;

// A connected socket pair: the gate may shut down `ours`; `theirs` sees it.
struct Pair {
  int ours = -1, theirs = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ours = fds[0];
    theirs = fds[1];
  }
  ~Pair() {
    ::close(ours);
    ::close(theirs);
  }
  bool shut_down() const {
    char c;
    // MSG_DONTWAIT keeps the probe from hanging on a pair that is still open and idle, where recv
    // returns -1 rather than blocking.
    return ::recv(theirs, &c, 1, MSG_DONTWAIT) == 0;  // end of stream, not "would block"
  }
};

TEST(Gate, LimitsFollowTheDescriptors) {
  struct Case {
    std::uint64_t descriptors;
    std::size_t total;
  };
  // The total is a quarter of the descriptors, between 16 and 1024: 256 gives 64 and 4096 gives
  // 1024, while 40 would give 10 but is raised to 16, and 1<<20 is capped at 1024; the share per
  // address stays 16 throughout.
  for (auto c : std::vector<Case>{{256, 64}, {40, 16}, {4096, 1024}, {1 << 20, 1024}}) {
    EXPECT_EQ(Gate::limits_for(c.descriptors).total, c.total) << c.descriptors;
    EXPECT_EQ(Gate::limits_for(c.descriptors).per_address, 16u);
  }
}

TEST(Gate, AnAddressGetsItsShareAndNoMore) {
  // A total of 10 and a share of 2 per address, so the address limit is the one that bites here.
  auto gate = Gate::make({10, 2});
  Pair a, b, c, d;
  auto one = ip::make_address("10.0.0.1"), two = ip::make_address("10.0.0.2");
  auto p1 = gate->enter(one, a.ours);
  auto p2 = gate->enter(one, b.ours);
  EXPECT_TRUE(p1 && p2);
  // A full share refuses the newcomer with an empty optional; it does not evict anyone.
  EXPECT_FALSE(gate->enter(one, c.ours)) << "a third from the same address";
  auto p3 = gate->enter(two, d.ours);
  EXPECT_TRUE(p3) << "another address is not affected";
  p1->release();
  p1->release();  // twice is the same as once
  // Only b and d remain counted, since the repeated release of p1 subtracted nothing more.
  EXPECT_EQ(gate->size(), 2u);
  auto p4 = gate->enter(one, c.ours);
  EXPECT_TRUE(p4) << "room again once one has left";
  // Refusals and releases leave every socket open; only eviction shuts one down.
  EXPECT_FALSE(a.shut_down() || b.shut_down() || c.shut_down());
}

TEST(Gate, LoopbackPeersCountOnlyTowardsTheTotal) {
  auto gate = Gate::make({4, 1});
  Pair a, b, c;
  auto p1 = gate->enter(ip::make_address("127.0.0.1"), a.ours);
  auto p2 = gate->enter(ip::make_address("127.0.0.1"), b.ours);
  auto p3 = gate->enter(ip::make_address("::1"), c.ours);
  EXPECT_TRUE(p1 && p2 && p3);
  EXPECT_EQ(gate->size(), 3u);
}

TEST(Gate, APassLeavesWhenDropped) {
  auto gate = Gate::make({10, 1});
  Pair a;
  auto one = ip::make_address("fe80::1");
  { auto p = gate->enter(one, a.ours); }
  // The pass went out of scope at the end of the block, and its destructor gave the place back.
  EXPECT_EQ(gate->size(), 0u);
  EXPECT_TRUE(gate->enter(one, a.ours));
}

TEST(Gate, ANewcomerPastTheTotalShutsTheOldestDown) {
  auto gate = Gate::make({3, 3});
  std::vector<Pair> pairs(5);
  std::vector<std::optional<Gate::Pass>> passes;
  for (int i = 0; i < 5; ++i) passes.push_back(gate->enter(ip::make_address_v4(0x0a000001 + i), pairs[i].ours));
  // Past the total, newcomers are admitted rather than refused: entering the 4th shuts down
  // pairs[0], and the 5th shuts down pairs[1], keeping the count at 3.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(passes[i]) << i;
  EXPECT_EQ(gate->size(), 3u);
  EXPECT_TRUE(pairs[0].shut_down());
  EXPECT_TRUE(pairs[1].shut_down());
  for (int i = 2; i < 5; ++i) EXPECT_FALSE(pairs[i].shut_down()) << i;
  // The evicted connections leave later, when their tasks see the end: that
  // changes nothing for the others.
  passes[0]->release();
  // reset() runs the Pass destructor.
  passes[1].reset();
  // The count stays 3, so evicted passes had already left it and their later release subtracts
  // nothing.
  EXPECT_EQ(gate->size(), 3u);
}

}  // namespace
}  // namespace velorin::server
