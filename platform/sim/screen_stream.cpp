// The simulated capture stream: a test-card thread paced by the monotonic
// clock, and a tone thread delivering buffers the way the real framework does.
#include "platform/screen_stream.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "faults.hpp"
#include "platform/capture_sim.hpp"
#include "platform/permissions.hpp"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// The number of running streams: start_capture increments it and halt decrements it.
std::atomic<int> g_capturing{0};
std::mutex g_layout_mutex;
// One layout is shared by all streams. audio_loop reads it once per buffer, so set_audio_layout
// takes effect at the next buffer.
sim::AudioLayout g_layout;

sim::AudioLayout audio_layout() {
  std::lock_guard lock(g_layout_mutex);
  return g_layout;
}

// mutex_ guards running_, stop_ and both handler slots. wake_ cuts the worker threads' sleeps
// short once stop_ is set.
class SimStream final : public ScreenStream {
 public:
  SimStream(const ContentFilter& filter, const StreamConfiguration& config) : filter_(filter), config_(config) {
    // The queue depth is held to 3..8: a depth of 1 becomes 3 and 12 becomes 8.
    config_.queue_depth = std::clamp(config_.queue_depth, 3, 8);
  }
  // Halting here joins the worker threads, so they never run past the object.
  ~SimStream() override { halt(); }

  std::expected<void, std::string> add_screen_output(ScreenHandler handler) override {
    return add(screen_, std::move(handler));
  }
  std::expected<void, std::string> add_audio_output(AudioHandler handler) override {
    return add(audio_, std::move(handler));
  }

  // Checks run in this order: a capture_fault for this step, the permission, the display's
  // presence, then whether the stream is already running. The timeout is not used.
  std::expected<void, std::string> start_capture(std::chrono::milliseconds) override {
    if (auto f = sim::capture_fault(sim::CaptureStep::start_capture)) return std::unexpected(*f);
    if (!screen_capture_access())
      return std::unexpected("The user declined TCCs for application, window, display capture");
    if (display_bounds(filter_.display).width <= 0) return std::unexpected("The display is no longer available");
    std::lock_guard lock(mutex_);
    if (running_) return std::unexpected("The stream is already capturing");
    running_ = true;
    stop_ = false;
    ++g_capturing;
    // The test card is made on the first start and reused by later starts.
    if (!card_)
      card_ = std::make_unique<sim::TestCard>(filter_.display, config_.width, config_.height, config_.queue_depth);
    video_ = std::thread([this] { video_loop(); });
    if (config_.captures_audio) audio_thread_ = std::thread([this] { audio_loop(); });
    return {};
  }

  std::expected<void, std::string> stop_capture(std::chrono::milliseconds) override {
    // A handler runs on video_ or audio_thread_, and halt joins both threads, so a stop from
    // inside a handler is refused instead.
    auto self = std::this_thread::get_id();
    if (self == video_.get_id() || self == audio_thread_.get_id())
      return std::unexpected("The stream cannot be stopped from its own output handler");
    {
      std::lock_guard lock(mutex_);
      if (!running_) return std::unexpected("The stream is not capturing");
    }
    halt();
    return {};
  }

 private:
  // Each output kind can be registered once and needs a non-empty handler.
  template <typename H>
  std::expected<void, std::string> add(std::shared_ptr<H>& slot, H handler) {
    if (auto f = sim::capture_fault(sim::CaptureStep::add_output)) return std::unexpected(*f);
    if (!handler) return std::unexpected("The output handler is missing");
    std::lock_guard lock(mutex_);
    if (slot) return std::unexpected("An output of this type is already registered");
    slot = std::make_shared<H>(std::move(handler));
    return {};
  }

  // Sets stop_ under the lock, wakes the sleepers, then joins without holding the lock. The
  // threads take mutex_ in sleep_until and handler, so joining while holding it would block
  // forever. Does nothing when not running.
  void halt() {
    {
      std::lock_guard lock(mutex_);
      if (!running_) return;
      stop_ = true;
    }
    wake_.notify_all();
    if (video_.joinable()) video_.join();
    if (audio_thread_.joinable()) audio_thread_.join();
    std::lock_guard lock(mutex_);
    running_ = false;
    --g_capturing;
  }

  // Waits until `deadline` or a stop; true when stopping.
  bool sleep_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate form returns stop_, so it is true on a stop and false when the deadline
    // passes.
    return wake_.wait_until(lock, deadline, [this] { return stop_; });
  }

  template <typename H>
  std::shared_ptr<H> handler(const std::shared_ptr<H>& slot) {
    std::lock_guard lock(mutex_);
    return slot;
  }

  void video_loop() {
    const MediaTime iv = config_.minimum_frame_interval;
    // An invalid or non-positive minimum interval falls back to 1/60 s.
    double seconds = iv.valid() && iv.value > 0 ? iv.seconds() : 1.0 / 60;
    auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = Clock::now();
    std::uint64_t frame = 0;
    while (!sleep_until(next)) {
      // Stamped with the tick it was captured at (the host clock is the
      // steady clock), delivered a little later, like a display refresh.
      MediaTime pts{std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count(),
                    1'000'000'000};
      if (auto h = handler(screen_)) {
        // No free surface means the consumer still holds every frame: drop.
        if (auto image = card_->next_frame(frame, pts, config_.shows_cursor)) (*h)(ScreenSample{std::move(image), pts});
      }
      ++frame;
      next += period;
      // When behind, missed ticks are skipped and the next one realigns to the tick grid. With a
      // 16 ms period and next 40 ms late, 40 % 16 = 8, so next becomes now + 8 ms. The frame
      // counter does not count skipped ticks.
      if (auto now = Clock::now(); next < now) next = now + period - (now - next) % period;
    }
  }

  void audio_loop() {
    const int rate = config_.sample_rate > 0 ? config_.sample_rate : 48000;
    auto start = Clock::now();
    // The first frame's position on the sample clock, taken from the host clock.
    const std::int64_t base =
        static_cast<std::int64_t>(static_cast<__int128>(host_time_now().value) * rate / 1'000'000'000);
    std::int64_t emitted = 0;
    std::vector<float> left, right, packed;
    while (true) {
      sim::AudioLayout layout = audio_layout();
      std::uint32_t n = std::max<std::uint32_t>(layout.frames_per_buffer, 1);
      // A buffer is due once its last sample's time has passed since start: 480 frames at 48000 Hz
      // are first due 10 ms in.
      auto due = start + std::chrono::duration_cast<Clock::duration>(
                             std::chrono::duration<double>(static_cast<double>(emitted + n) / rate));
      // A stop ends the thread before another buffer is built.
      if (sleep_until(due)) return;
      left.resize(n);
      right.resize(n);
      for (std::uint32_t i = 0; i < n; ++i) {
        // Time comes from the running frame count, so both tones stay continuous across buffers
        // even when the layout changes size.
        double t = static_cast<double>(emitted + i) / rate;
        left[i] = sim::kToneAmplitude * static_cast<float>(std::sin(2 * std::numbers::pi * sim::kLeftToneHz * t));
        right[i] = sim::kToneAmplitude * static_cast<float>(std::sin(2 * std::numbers::pi * sim::kRightToneHz * t));
      }
      AudioBuffer buffers[2];
      AudioSample sample;
      sample.frame_count = n;
      // The timestamp is expressed in the sample rate's timescale: base plus the frames already
      // sent.
      sample.presentation_time = {base + emitted, rate};
      sample.format.sample_rate = rate;
      switch (layout.kind) {
        case sim::AudioLayout::Kind::planar:
          // n * 4 bytes, as each sample is a 4-byte float.
          buffers[0] = {1, left.data(), n * 4};
          buffers[1] = {1, right.data(), n * 4};
          sample.buffers = {buffers, 2};
          sample.format = {static_cast<double>(rate), 2, true, true};
          break;
        case sim::AudioLayout::Kind::interleaved: {
          std::uint32_t ch = std::max<std::uint32_t>(layout.channels, 1);
          // Channel 0 takes the left tone, channel 1 the right, and any further channels stay
          // silent. For ch=4 and n=2: [L0,R0,0,0,L1,R1,0,0].
          packed.assign(static_cast<std::size_t>(n) * ch, 0.0f);
          for (std::uint32_t i = 0; i < n; ++i) {
            packed[i * ch] = left[i];
            if (ch > 1) packed[i * ch + 1] = right[i];
          }
          buffers[0] = {ch, packed.data(), n * ch * 4};
          sample.buffers = {buffers, 1};
          sample.format = {static_cast<double>(rate), ch, true, false};
          break;
        }
        case sim::AudioLayout::Kind::mono:
          buffers[0] = {1, left.data(), n * 4};
          sample.buffers = {buffers, 1};
          sample.format = {static_cast<double>(rate), 1, true, false};
          break;
      }
      // The buffers point into this loop's own vectors, which the next buffer overwrites.
      if (auto h = handler(audio_)) (*h)(sample);
      emitted += n;
    }
  }

  ContentFilter filter_;
  StreamConfiguration config_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  bool stop_ = false;
  std::shared_ptr<ScreenHandler> screen_;
  std::shared_ptr<AudioHandler> audio_;
  std::unique_ptr<sim::TestCard> card_;
  std::thread video_;
  std::thread audio_thread_;
};

}  // namespace

std::expected<std::unique_ptr<ScreenStream>, std::string> ScreenStream::create(const ContentFilter& filter,
                                                                               const StreamConfiguration& config) {
  // Refuses a capture_fault set for this step, sides outside 1..16384, or any pixel format other
  // than NV12 video range.
  if (auto f = sim::capture_fault(sim::CaptureStep::stream_create)) return std::unexpected(*f);
  if (config.width < 1 || config.height < 1 || config.width > 16384 || config.height > 16384)
    return std::unexpected("The stream configuration's size is invalid");
  if (config.pixel_format != PixelFormat::nv12_video_range)
    return std::unexpected("The stream configuration's pixel format is not supported");
  return std::make_unique<SimStream>(filter, config);
}

namespace sim {

void set_audio_layout(const AudioLayout& layout) {
  std::lock_guard lock(g_layout_mutex);
  g_layout = layout;
}

int capturing_streams() { return g_capturing.load(); }

}  // namespace sim
}  // namespace platform
