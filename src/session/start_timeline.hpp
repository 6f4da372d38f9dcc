#pragma once
// When the steps of a session's start happened, in milliseconds from the
// session's first message: admission, the offer, the answer, the connection,
// capture running, the first video frame on the wire. Written as one debug
// line when the first frame has gone out, so that the time to the first
// picture can be taken apart (bench/first_frame.js reads it).
//
// Threads: `mark` may be called from any thread (the media tasks and the
// session's task); each step keeps its first mark.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

namespace velorin::session {

class StartTimeline {
 public:
  enum class Step : std::uint8_t { admitted, offer, answer, connected, capture, first_rtp };
  static constexpr std::size_t kSteps = 6;

  StartTimeline() : origin_(std::chrono::steady_clock::now()) {
    for (auto& m : marks_) m.store(-1, std::memory_order_relaxed);
  }

  // Records the step's time unless it has one; the first video frame also
  // writes the line.
  void mark(Step step);

  // Milliseconds from the origin, or -1 when not reached.
  std::int64_t at(Step step) const { return marks_[static_cast<std::size_t>(step)].load(std::memory_order_relaxed); }

  // "admitted=12 offer=150 ...", the steps reached, in order.
  std::string summary() const;

 private:
  std::chrono::steady_clock::time_point origin_;
  std::array<std::atomic<std::int64_t>, kSteps> marks_;
};

}  // namespace velorin::session
