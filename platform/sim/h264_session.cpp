// The simulated hardware encoder: OpenH264 on a callback thread of its own,
// repackaged the way a hardware encoder hands samples out (length-prefixed NAL
// units, parameter sets kept in the format description, a sync mark).
#include "platform/h264_session.hpp"

#include <wels/codec_api.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "faults.hpp"
#include "h264_nal.hpp"

namespace platform {
namespace {

// Frames waiting beyond this are dropped, oldest first, as a real-time
// encoder does when it falls behind.
constexpr std::size_t kMaxPending = 3;
// The largest frame OpenH264 takes at the highest level (36864 macroblocks).
constexpr int kMaxMacroblocks = 36864;
// Frame times are rounded; a frame this close to the interval's end counts as
// reaching it.
constexpr double kKeyIntervalSlack = 0.001;

// Holds one SPS at index 0 and one PPS at index 1. `same` lets encode keep the current description
// while the encoder emits unchanged sets, so consecutive samples share one object.
class FormatDescription final : public H264FormatDescription {
 public:
  FormatDescription(std::vector<std::uint8_t> sps, std::vector<std::uint8_t> pps)
      : sets_{std::move(sps), std::move(pps)} {}
  std::size_t parameter_set_count() const override { return 2; }
  std::expected<std::span<const std::uint8_t>, VtStatus> parameter_set(std::size_t index) const override {
    if (index >= 2) return std::unexpected(VtStatus::parameter_error);
    return std::span<const std::uint8_t>(sets_[index]);
  }
  // Matches the 4-byte length prefixes repackage writes before each NAL unit.
  int nal_unit_header_length() const override { return 4; }
  bool same(const std::vector<std::uint8_t>& sps, const std::vector<std::uint8_t>& pps) const {
    return sets_[0] == sps && sets_[1] == pps;
  }

 private:
  std::vector<std::uint8_t> sets_[2];
};

// Setters write these into props_ under mutex_. The callback thread copies them in ensure_encoder
// or apply_changes, and applied_ records what the encoder was last given.
struct Properties {
  bool low_latency = false;
  bool speed_over_quality = false;
  std::int32_t average_bit_rate = 0;  // 0: the encoder's choice
  std::int64_t limit_bytes = 0;       // 0: no limit
  double limit_seconds = 0;
  double max_key_interval = 0;  // seconds; 0: none
  std::int32_t expected_fps = 0;
};

// A dropped job stays queued without its image, so the callback thread reports the drop in frame
// order.
struct Job {
  std::shared_ptr<const ImageBuffer> image;
  MediaTime pts;
  MediaTime duration;
  bool force_key = false;
  bool dropped = false;
};

int effective_bit_rate(const Properties& p) { return p.average_bit_rate > 0 ? p.average_bit_rate : 6'000'000; }

// The ceiling comes from the data rate limit and is never below the target. 1000000 bytes per
// second gives 8000000. 500000 bytes per second gives 4000000, which is raised to the default
// target of 6000000. A zero byte count or duration means no ceiling.
int effective_max_bit_rate(const Properties& p) {
  if (p.limit_bytes <= 0 || p.limit_seconds <= 0) return UNSPECIFIED_BIT_RATE;
  double bps = static_cast<double>(p.limit_bytes) * 8 / p.limit_seconds;
  return static_cast<int>(std::clamp(bps, static_cast<double>(effective_bit_rate(p)), static_cast<double>(INT_MAX)));
}

// 0 means 60, and other values are clamped to 1..60, so 120 becomes 60.
float effective_fps(const Properties& p) {
  return static_cast<float>(std::clamp(p.expected_fps > 0 ? p.expected_fps : 60, 1, 60));
}

class OpenH264Session final : public H264Session {
 public:
  OpenH264Session(int width, int height, const EncoderOptions& options, OutputCallback cb)
      : width_(width), height_(height), callback_(std::move(cb)) {
    props_.low_latency = options.enable_low_latency_rate_control;
    // The chroma planes are half size, rounded up: 1512x982 gives 756*491 bytes each.
    u_.resize(static_cast<std::size_t>((width + 1) / 2) * ((height + 1) / 2));
    v_.resize(u_.size());
    // The worker starts now and waits for jobs. The encoder itself is created lazily, by
    // prepare_to_encode_frames or the first frame.
    thread_ = std::thread([this] { run(); });
  }
  ~OpenH264Session() override {
    // Invalidating first makes run() return, so the join below can finish before the encoder is
    // destroyed.
    invalidate();
    if (thread_.joinable()) thread_.join();
    if (encoder_) {
      encoder_->Uninitialize();
      WelsDestroySVCEncoder(encoder_);
    }
  }

  // These only report whether the session is still valid; their values are not used.
  VtStatus set_real_time(bool) override { return check_valid(); }
  VtStatus set_profile_level(H264Profile) override { return check_valid(); }
  VtStatus set_allow_frame_reordering(bool) override { return check_valid(); }  // never B-frames here
  VtStatus set_prioritize_encoding_speed_over_quality(bool on) override {
    return set([&](Properties& p) { p.speed_over_quality = on; });
  }
  VtStatus set_average_bit_rate(std::int32_t bps) override {
    if (bps < 0) return VtStatus::parameter_error;
    return set([&](Properties& p) { p.average_bit_rate = bps; });
  }
  VtStatus set_data_rate_limits(std::int64_t bytes, double seconds) override {
    // `!(seconds >= 0)` also rejects NaN.
    if (bytes < 0 || !(seconds >= 0)) return VtStatus::parameter_error;
    return set([&](Properties& p) {
      p.limit_bytes = bytes;
      p.limit_seconds = seconds;
    });
  }
  VtStatus set_max_key_frame_interval_duration(double seconds) override {
    if (!(seconds >= 0)) return VtStatus::parameter_error;
    return set([&](Properties& p) { p.max_key_interval = seconds; });
  }
  VtStatus set_expected_frame_rate(std::int32_t fps) override {
    if (fps < 0) return VtStatus::parameter_error;
    return set([&](Properties& p) { p.expected_fps = fps; });
  }

  VtStatus prepare_to_encode_frames() override {
    if (auto s = check_valid(); s != VtStatus::ok) return s;
    // encoder_mutex_ keeps this from racing the callback thread's own ensure_encoder.
    std::lock_guard lock(encoder_mutex_);
    return ensure_encoder();
  }

  VtStatus encode_frame(std::shared_ptr<const ImageBuffer> image, MediaTime pts, MediaTime duration,
                        const FrameOptions* options) override {
    // Every image must match the session's size.
    if (!image || image->width() != width_ || image->height() != height_) return VtStatus::parameter_error;
    {
      std::lock_guard lock(mutex_);
      if (invalid_) return VtStatus::invalid_session;
      queue_.push_back({std::move(image), pts, duration, options != nullptr && options->force_key_frame, false});
      // Only undropped jobs count. With a fourth waiting, the oldest undropped one is marked, and
      // its image is released at once.
      std::size_t waiting = 0;
      for (auto& j : queue_) waiting += j.dropped ? 0 : 1;
      for (auto it = queue_.begin(); waiting > kMaxPending && it != queue_.end(); ++it) {
        if (it->dropped) continue;
        // A dropped frame's key-frame request passes to the next frame.
        it->dropped = true;
        it->image.reset();
        if (it->force_key) std::next(it)->force_key = true;
        --waiting;
      }
    }
    work_.notify_one();
    return VtStatus::ok;
  }

  VtStatus complete_frames() override {
    // Waiting on the callback thread would wait on itself forever.
    if (std::this_thread::get_id() == thread_.get_id()) return VtStatus::parameter_error;
    std::unique_lock lock(mutex_);
    // busy_ covers a frame that is being encoded while the queue is already empty, so this does
    // not return before that frame's callback.
    idle_.wait(lock, [this] { return invalid_ || (queue_.empty() && !busy_); });
    return invalid_ ? VtStatus::invalid_session : VtStatus::ok;
  }

  // Pending jobs are discarded without callbacks. From here on, deliver suppresses every callback,
  // including one for a frame already being encoded.
  void invalidate() override {
    {
      std::lock_guard lock(mutex_);
      if (invalid_) return;
      invalid_ = true;
      queue_.clear();
    }
    work_.notify_all();
    idle_.notify_all();
    // From the callback thread itself the loop ends after this callback; the
    // destructor, run elsewhere, joins it.
    if (std::this_thread::get_id() != thread_.get_id() && thread_.joinable()) thread_.join();
  }

 private:
  VtStatus check_valid() {
    std::lock_guard lock(mutex_);
    return invalid_ ? VtStatus::invalid_session : VtStatus::ok;
  }

  template <typename F>
  VtStatus set(F change) {
    std::lock_guard lock(mutex_);
    if (invalid_) return VtStatus::invalid_session;
    change(props_);
    // The worker sees this flag and applies the change before its next frame.
    props_changed_ = true;
    return VtStatus::ok;
  }

  // With encoder_mutex_ held.
  VtStatus ensure_encoder() {
    // The properties are copied once. Clearing props_changed_ keeps apply_changes from sending
    // again what initialization already used.
    if (encoder_) return VtStatus::ok;
    Properties p;
    {
      std::lock_guard lock(mutex_);
      p = props_;
      props_changed_ = false;
    }
    // Every failure leaves encoder_ null, so a later call tries again.
    if (WelsCreateSVCEncoder(&encoder_) != 0 || encoder_ == nullptr) return VtStatus::allocation_failed;
    int quiet = WELS_LOG_ERROR;
    encoder_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &quiet);
    SEncParamExt param{};
    encoder_->GetDefaultParams(&param);
    param.iUsageType = CAMERA_VIDEO_REAL_TIME;
    param.iPicWidth = width_;
    param.iPicHeight = height_;
    param.iRCMode = RC_BITRATE_MODE;
    param.iTargetBitrate = effective_bit_rate(p);
    param.iMaxBitrate = effective_max_bit_rate(p);
    param.fMaxFrameRate = effective_fps(p);
    param.iComplexityMode = p.speed_over_quality ? LOW_COMPLEXITY : MEDIUM_COMPLEXITY;
    param.uiIntraPeriod = 0;  // key frames come from the interval by time and from requests
    param.iNumRefFrame = 1;
    param.eSpsPpsIdStrategy = CONSTANT_ID;
    param.bPrefixNalAddingCtrl = false;
    param.bEnableSSEI = false;
    param.bEnableFrameSkip = false;
    param.bEnableSceneChangeDetect = false;
    param.bEnableBackgroundDetection = true;
    param.bEnableAdaptiveQuant = false;
    param.bEnableDenoise = false;
    param.bEnableLongTermReference = false;
    param.iEntropyCodingModeFlag = 0;
    param.iMultipleThreadIdc = 1;
    param.iSpatialLayerNum = 1;
    param.iTemporalLayerNum = 1;
    auto& layer = param.sSpatialLayers[0];
    layer.iVideoWidth = width_;
    layer.iVideoHeight = height_;
    layer.fFrameRate = param.fMaxFrameRate;
    layer.iSpatialBitrate = param.iTargetBitrate;
    layer.iMaxSpatialBitrate = param.iMaxBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    // The level is chosen from the larger of the target and the ceiling.
    layer.uiLevelIdc =
        sim::choose_level(width_, height_, param.fMaxFrameRate, std::max(param.iTargetBitrate, param.iMaxBitrate));
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (encoder_->InitializeExt(&param) != 0) {
      WelsDestroySVCEncoder(encoder_);
      encoder_ = nullptr;
      return VtStatus::encoder_malfunction;
    }
    // The encoder takes separate U and V planes; encode builds them from the image.
    int format = videoFormatI420;
    encoder_->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    // Later calls to apply_changes compare against this to send only what changed.
    applied_ = p;
    return VtStatus::ok;
  }

  // Live changes: rate and frame rate go straight to the running encoder.
  void apply_changes() {
    Properties p;
    {
      std::lock_guard lock(mutex_);
      if (!props_changed_) return;
      p = props_;
      props_changed_ = false;
    }
    int max = effective_max_bit_rate(p);
    SBitrateInfo target{SPATIAL_LAYER_ALL, effective_bit_rate(p)};
    SBitrateInfo limit{SPATIAL_LAYER_ALL, max};
    // The ceiling goes first when rising and last when falling, so the target
    // never sits above it.
    if (max != UNSPECIFIED_BIT_RATE && max >= effective_max_bit_rate(applied_))
      encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &limit);
    encoder_->SetOption(ENCODER_OPTION_BITRATE, &target);
    if (max != UNSPECIFIED_BIT_RATE) encoder_->SetOption(ENCODER_OPTION_MAX_BITRATE, &limit);
    // Frame rate and complexity are sent only when they differ from what the encoder already has.
    if (effective_fps(p) != effective_fps(applied_)) {
      float fps = effective_fps(p);
      encoder_->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
    }
    if (p.speed_over_quality != applied_.speed_over_quality) {
      int mode = p.speed_over_quality ? LOW_COMPLEXITY : MEDIUM_COMPLEXITY;
      encoder_->SetOption(ENCODER_OPTION_COMPLEXITY, &mode);
    }
    applied_ = p;
  }

  // Takes one job at a time. mutex_ is released while encoding, so encode_frame can keep queuing
  // and dropping meanwhile.
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      work_.wait(lock, [this] { return invalid_ || !queue_.empty(); });
      if (invalid_) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      {
        std::lock_guard enc(encoder_mutex_);
        encode(job);
      }
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  // invalid_ is checked under the lock, but the callback runs without it, so the callback may call
  // invalidate or a setter without deadlock.
  void deliver(VtStatus status, std::uint32_t flags, const EncodedSample* sample) {
    {
      std::lock_guard lock(mutex_);
      if (invalid_) return;
    }
    callback_(status, flags, sample);
  }

  void encode(Job& job) {
    if (job.dropped) return deliver(VtStatus::ok, kEncodeInfoFrameDropped, nullptr);
    if (ensure_encoder() != VtStatus::ok) return deliver(VtStatus::encoder_malfunction, 0, nullptr);
    apply_changes();

    // The first frame is always a key frame, because there is no format description yet.
    bool key = job.force_key || !format_;
    // With a 2 s interval and the last key frame at pts 10.0, a frame at 11.9995 differs by
    // 1.9995, which is at least 1.999, so it becomes a key frame.
    if (!key && applied_.max_key_interval > 0 && job.pts.valid() && last_key_pts_.valid() &&
        job.pts.seconds() - last_key_pts_.seconds() >= applied_.max_key_interval - kKeyIntervalSlack)
      key = true;
    if (key) encoder_->ForceIntraFrame(true);

    const ImageBuffer& img = *job.image;
    // Plane 1 is read as interleaved pairs, U first, then V, and split into u_ and v_ at half
    // width.
    int cw = (width_ + 1) / 2, ch = (height_ + 1) / 2;
    for (int y = 0; y < ch; ++y) {
      const std::uint8_t* row = img.plane(1) + y * img.stride(1);
      std::uint8_t* u = u_.data() + y * cw;
      std::uint8_t* v = v_.data() + y * cw;
      for (int x = 0; x < cw; ++x) {
        u[x] = row[2 * x];
        v[x] = row[2 * x + 1];
      }
    }
    SSourcePicture pic{};
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = width_;
    pic.iPicHeight = height_;
    pic.iStride[0] = static_cast<int>(img.stride(0));
    pic.iStride[1] = pic.iStride[2] = cw;
    // Luma is handed over without a copy; the cast only meets the API's non-const pointer.
    pic.pData[0] = const_cast<unsigned char*>(img.plane(0));
    pic.pData[1] = u_.data();
    pic.pData[2] = v_.data();
    // The timestamp is in milliseconds; an invalid pts gives 0.
    pic.uiTimeStamp = job.pts.valid() ? static_cast<long long>(job.pts.seconds() * 1000) : 0;
    SFrameBSInfo info{};
    if (encoder_->EncodeFrame(&pic, &info) != cmResultSuccess)
      return deliver(VtStatus::encoder_malfunction, 0, nullptr);
    // Frames the encoder skips are reported as dropped, not as failures.
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid)
      return deliver(VtStatus::ok, kEncodeInfoFrameDropped, nullptr);

    sim::AccessUnit unit = sim::repackage(info);
    bool idr = info.eFrameType == videoFrameTypeIDR;
    // A new description is made only when both sets are present and differ from the current pair.
    if (!unit.sps.empty() && !unit.pps.empty() && (!format_ || !format_->same(unit.sps, unit.pps)))
      format_ = std::make_shared<FormatDescription>(std::move(unit.sps), std::move(unit.pps));
    // Without parameter sets so far, no sample can be described.
    if (!format_) return deliver(VtStatus::encoder_malfunction, 0, nullptr);
    // Only IDR frames restart the key-frame interval.
    if (idr) last_key_pts_ = job.pts;
    job.image.reset();  // the picture is free for capture again before the callback

    EncodedSample sample;
    sample.data = unit.data;
    sample.not_sync = !idr;
    sample.presentation_time = job.pts;
    sample.duration = job.duration;
    sample.format = format_;
    deliver(VtStatus::ok, 0, &sample);
  }

  const int width_, height_;
  const OutputCallback callback_;

  std::mutex mutex_;  // guards the queue, the flags and `props_`
  std::condition_variable work_, idle_;
  std::deque<Job> queue_;
  bool busy_ = false;
  bool invalid_ = false;
  Properties props_;
  bool props_changed_ = false;

  // encode, ensure_encoder and apply_changes touch these fields only under this mutex, from the
  // callback thread or prepare_to_encode_frames.
  std::mutex encoder_mutex_;  // guards the encoder and what only encoding touches
  ISVCEncoder* encoder_ = nullptr;
  Properties applied_;
  std::shared_ptr<FormatDescription> format_;
  MediaTime last_key_pts_;
  std::vector<std::uint8_t> u_, v_;

  std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<H264Session>, VtStatus> H264Session::create(std::int32_t width, std::int32_t height,
                                                                          const EncoderOptions& options,
                                                                          OutputCallback callback) {
  // An injected fault is reported before any argument check.
  if (auto f = sim::encoder_fault()) return std::unexpected(*f);
  if (!callback || width < 16 || height < 16 || width % 2 || height % 2)
    return std::unexpected(VtStatus::parameter_error);
  // 3840x2160 is 240*135=32400 macroblocks and is accepted. 5120x2880 is 57600 and fails.
  if (static_cast<long long>((width + 15) / 16) * ((height + 15) / 16) > kMaxMacroblocks)
    return std::unexpected(VtStatus::encoder_not_found);
  return std::make_unique<OpenH264Session>(width, height, options, std::move(callback));
}

}  // namespace platform
