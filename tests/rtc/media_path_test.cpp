// The send side's answers to NACKs: one RTCP packet may name thousands of
// sequence numbers, or one many times; what goes out again stays bounded.
#include "media_path.hpp"

#include <gtest/gtest.h>
#include <openssl/srtp.h>

#include <atomic>
#include <thread>
#include <vector>

namespace rtc::detail {
namespace {

using namespace std::chrono_literals;

// Builds an outbound SRTP send path whose two sinks only count packets, sent singly or in batches.
// It then fills a track's history with packets numbered 0 to packets-1 and zeroes the counter, so
// tests see only what retransmit sends.
struct Sent {
  // Held through a shared pointer so both sink lambdas, copied into SendPath, update the same
  // counter that the test reads.
  std::shared_ptr<std::atomic<size_t>> count = std::make_shared<std::atomic<size_t>>(0);
  std::shared_ptr<SendPath> path;
  std::shared_ptr<TrackImpl> track;

  explicit Sent(uint16_t packets) {
    path = std::make_shared<SendPath>(
        [c = count](std::span<const uint8_t>) {
          ++*c;
          return true;
        },
        [c = count](std::span<const std::span<const uint8_t>> many) { *c += many.size(); });
    std::vector<uint8_t> key(30, 7);  // AES128_CM_SHA1_80: 16-byte key, 14-byte salt
    auto srtp = SrtpSession::create(SRTP_AES128_CM_SHA1_80, key, SrtpSession::Direction::Outbound);
    EXPECT_TRUE(srtp);
    path->set_srtp(std::move(*srtp));
    track = std::make_shared<TrackImpl>(TrackInit{"video", "screen", "velorin", 0x1234}, path);
    track->set_active(true, nullptr);  // no codec: the 90 kHz video clock
    for (uint16_t seq = 0; seq < packets; ++seq) {
      // The sequence number goes big-endian into the third and fourth bytes, so each packet in the
      // history carries its own number.
      std::vector<uint8_t> rtp{0x80, 96, uint8_t(seq >> 8), uint8_t(seq), 0, 0, 0, 1, 0, 0, 0x12, 0x34, 1, 2, 3};
      EXPECT_TRUE(track->write_rtp(rtp));
    }
    *count = 0;
  }
};

// Concatenates times copies of once: repeat({1, 2}, 3) gives 1, 2, 1, 2, 1, 2.
std::vector<uint16_t> repeat(std::vector<uint16_t> once, size_t times) {
  std::vector<uint16_t> out;
  for (size_t i = 0; i < times; ++i) out.insert(out.end(), once.begin(), once.end());
  return out;
}

// Half-open: range(2000, 2003) gives 2000, 2001 and 2002, and from == to gives an empty list.
std::vector<uint16_t> range(uint16_t from, uint16_t to) {
  std::vector<uint16_t> out;
  for (uint16_t s = from; s < to; ++s) out.push_back(s);
  return out;
}

struct NackCase {
  const char* name;
  std::vector<uint16_t> seqs;
  size_t resent;
};

class NackAnswers : public ::testing::TestWithParam<NackCase> {};

// Each NACK list is answered on a fresh track whose history holds packets 0 to 1023. The return
// value and the sink count must both equal the expected resends, so every counted resend really
// reaches the wire.
TEST_P(NackAnswers, ResendEachPacketOnceAndAFewHundredAtMost) {
  Sent s(1024);
  EXPECT_EQ(s.track->retransmit(GetParam().seqs), GetParam().resent);
  EXPECT_EQ(*s.count, GetParam().resent);
}

// Duplicates collapse to one resend per sequence number. Numbers outside the 1024-packet history
// send nothing. A list naming the whole history is cut to kMaxResendsPerNack, however many times
// it repeats it.
INSTANTIATE_TEST_SUITE_P(OnePacket, NackAnswers,
                         ::testing::Values(NackCase{"a_few_lost", {3, 5, 6, 900}, 4},
                                           NackCase{"one_number_thousands_of_times", repeat({17}, 5000), 1},
                                           NackCase{"a_few_numbers_over_and_over", repeat({1, 2, 3, 4, 5}, 1000), 5},
                                           NackCase{"not_in_the_history", range(2000, 6000), 0},
                                           NackCase{"the_whole_history", range(0, 1024), TrackImpl::kMaxResendsPerNack},
                                           NackCase{"the_whole_history_ten_times", repeat(range(0, 1024), 10),
                                                    TrackImpl::kMaxResendsPerNack}),
                         [](const auto& info) { return std::string(info.param.name); });

// Forty whole-history NACKs in a row drain the shared budget. The total may not exceed one
// second's worth plus what refilled during the loop: if kResendsPerSecond were 1000 and the loop
// took 0.1 s, at most 1101.
TEST(NackAnswers, ManyPacketsInASecondShareOneBudget) {
  Sent s(1024);
  size_t total = 0;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 40; ++i) total += s.track->retransmit(range(0, 1024));
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The bucket holds one second's worth and refills at the same rate.
  EXPECT_LE(total, size_t(TrackImpl::kResendsPerSecond * (1 + seconds)) + 1);
  EXPECT_GE(total, size_t(TrackImpl::kResendsPerSecond));
  EXPECT_EQ(*s.count, total);
  // Time refills it.
  std::this_thread::sleep_for(200ms);
  size_t later = s.track->retransmit(range(0, 1024));
  // After 200 ms the refill alone should allow a fifth of a second's budget. The 15% to 50% band
  // leaves room for sleep and scheduling delay.
  EXPECT_GE(later, size_t(TrackImpl::kResendsPerSecond * 0.15));
  EXPECT_LE(later, size_t(TrackImpl::kResendsPerSecond * 0.5));
}

// Deactivating the track makes retransmit return 0, even though its history still holds the ten
// packets.
TEST(NackAnswers, AnInactiveTrackResendsNothing) {
  Sent s(10);
  s.track->set_active(false, nullptr);
  EXPECT_EQ(s.track->retransmit(range(0, 10)), 0u);
  EXPECT_EQ(*s.count, 0u);
}

}  // namespace
}  // namespace rtc::detail
