#include "platform/image_buffer.hpp"

#include <algorithm>
#include <chrono>

#include "platform/media_time.hpp"

namespace platform {
namespace {

// Rows start on 64-byte boundaries, as the system's surfaces do.
std::size_t aligned(std::size_t n) { return (n + 63) & ~std::size_t{63}; }

}  // namespace

ImageBuffer::ImageBuffer(int width, int height)
    : width_(std::max(width, 1)),
      height_(std::max(height, 1)),
      y_stride_(aligned(static_cast<std::size_t>(width_))),
      uv_stride_(aligned(static_cast<std::size_t>((width_ + 1) / 2) * 2)) {
  std::size_t y_size = y_stride_ * static_cast<std::size_t>(height_);
  std::size_t uv_size = uv_stride_ * static_cast<std::size_t>((height_ + 1) / 2);
  storage_.assign(y_size + uv_size + 64, 0);
  auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
  y_ = storage_.data() + (aligned(base) - base);
  uv_ = y_ + y_size;
}

std::shared_ptr<ImageBuffer> ImageBuffer::create_nv12(int width, int height) {
  return std::make_shared<ImageBuffer>(width, height);
}

// The steady clock: frame stamps taken from its ticks share this time line.
MediaTime host_time_now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
  return {ns.count(), 1'000'000'000};
}

}  // namespace platform
