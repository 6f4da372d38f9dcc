#include "session/start_timeline.hpp"

#include <fmt/format.h>

#include "util/log.hpp"

namespace velorin::session {
namespace {

const log::Target logger("velorin::session");

constexpr std::array<const char*, StartTimeline::kSteps> kNames = {"admitted",  "offer",   "answer",
                                                                   "connected", "capture", "first_rtp"};

}  // namespace

void StartTimeline::mark(Step step) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(steady_clock::now() - origin_).count();
  std::int64_t unset = -1;
  if (!marks_[static_cast<std::size_t>(step)].compare_exchange_strong(unset, ms)) return;
  if (step == Step::first_rtp) logger.debug("начало сессии, мс: {}", summary());
}

std::string StartTimeline::summary() const {
  std::string out;
  for (std::size_t i = 0; i < kSteps; ++i) {
    const auto ms = marks_[i].load(std::memory_order_relaxed);
    if (ms < 0) continue;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}={}", kNames[i], ms);
  }
  return out;
}

}  // namespace velorin::session
