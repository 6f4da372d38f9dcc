#include "capture/native_capture.hpp"

#include <algorithm>
#include <vector>

#include "capture/audio_encoder.hpp"
#include "platform/shareable_content.hpp"
#include "util/log.hpp"

namespace velorin::capture {
namespace {

const log::Target logger("velorin::native");

constexpr std::int32_t kQueueDepth = 3;
constexpr std::uint32_t kMinFps = 10;
constexpr std::uint32_t kMaxFps = 120;

// Sound is optional: a failure here is one warning and the capture goes on.
// While the video encoder is held, the sound is dropped.
void add_sound(platform::ScreenStream& stream, const async::Sender<capture::AudioPacket>& packets,
               std::shared_ptr<H264Encoder> video) {
  auto encoder = new_audio_encoder(packets);
  if (!encoder) {
    logger.warn("звук: Opus не запустился: {}", encoder.error().display());
    return;
  }
  std::shared_ptr<AudioEncoder> shared = std::move(*encoder);
  auto added = stream.add_audio_output([shared, video = std::move(video)](const platform::AudioSample& sample) {
    if (!video->held.load()) on_audio_sample(*shared, sample);
  });
  if (!added) logger.warn("звук: не удалось подписаться на поток: {}", added.error());
}

}  // namespace

NativeCapture::~NativeCapture() {
  if (stream_) {
    (void)stream_->stop_capture();
    stream_.reset();
  }
  encoder_.reset();
}

Result<NativeCapture> start_native_capture(platform::DisplayId display, const NativeSettings& settings,
                                           const async::Sender<capture::EncodedFrame>& video_frames,
                                           const std::optional<async::Sender<capture::AudioPacket>>& audio_packets) {
  auto content = platform::shareable_content();
  if (!content) return fail("ScreenCaptureKit: {}", content.error());
  auto chosen = std::ranges::find(content->displays, display, &platform::ShareableDisplay::id);
  if (chosen == content->displays.end()) return fail("экран {} не найден", display);
  const platform::ShareableDisplay target = *chosen;
  content->displays.clear();

  const CaptureSize size = capture_size(target.width, target.height, settings.width);
  auto encoder = create_h264_encoder(size, settings.fps, settings.bitrate_bps, video_frames);
  if (!encoder) return fail(std::move(encoder.error()));
  (*encoder)->held.store(settings.held);

  auto filter = platform::ContentFilter::whole_display(target);
  if (!filter) return fail("SCContentFilter: {}", filter.error());

  const std::uint32_t rate = std::clamp(settings.fps, kMinFps, kMaxFps);
  platform::StreamConfiguration config;
  config.width = size.width;
  config.height = size.height;
  config.pixel_format = platform::PixelFormat::nv12_video_range;
  config.shows_cursor = true;
  config.minimum_frame_interval = {1, static_cast<std::int32_t>(rate)};
  config.queue_depth = kQueueDepth;
  config.captures_audio = audio_packets.has_value();
  config.sample_rate = 48000;
  config.channel_count = 2;
  config.excludes_current_process_audio = true;

  auto stream = platform::ScreenStream::create(*filter, config);
  if (!stream) return fail("SCStream: {}", stream.error());

  auto added = (*stream)->add_screen_output(
      [enc = *encoder](const platform::ScreenSample& sample) { on_screen_sample(*enc, sample); });
  if (!added) return fail("SCStream handler: {}", added.error());

  if (audio_packets) add_sound(**stream, *audio_packets, *encoder);

  if (auto started = (*stream)->start_capture(); !started) return fail("захват экрана: {}", started.error());

  logger.info("нативный захват: экран {}, {}×{}, {} fps, {} кбит/с", display, size.width, size.height, settings.fps,
              settings.bitrate_bps / 1000);
  return NativeCapture(std::move(*stream), std::move(*encoder));
}

}  // namespace velorin::capture
