#pragma once
// A captured picture: bi-planar 4:2:0 (NV12), video range. Plane 0 holds luma
// (width x height bytes), plane 1 holds interleaved Cb,Cr pairs at half
// resolution in both directions ((width+1)/2 pairs per row, (height+1)/2 rows).
// Rows may be padded: always step by `stride(plane)`.
//
// Ownership: buffers travel as shared_ptr. Whoever holds a reference keeps the
// pixels alive and unchanged; the capture stream reuses a buffer only once
// every reference to it is gone, so holding frames too long makes capture drop
// frames (as the real framework does with its small surface pool). Reading is
// safe from any thread; only the producer writes, before handing it out.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// Four-character code of the pixel format ('420v').
enum class PixelFormat : std::uint32_t { nv12_video_range = 0x34323076 };

class ImageBuffer {
 public:
  // A new zero-filled buffer; width and height are at least 1.
  static std::shared_ptr<ImageBuffer> create_nv12(int width, int height);

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat pixel_format() const { return PixelFormat::nv12_video_range; }
  static constexpr std::size_t plane_count() { return 2; }
  // Plane 0: width x height samples; plane 1: (width+1)/2 pairs x (height+1)/2.
  int plane_width(std::size_t plane) const { return plane == 0 ? width_ : (width_ + 1) / 2; }
  int plane_height(std::size_t plane) const { return plane == 0 ? height_ : (height_ + 1) / 2; }
  std::size_t stride(std::size_t plane) const { return plane == 0 ? y_stride_ : uv_stride_; }
  const std::uint8_t* plane(std::size_t plane) const { return plane == 0 ? y_ : uv_; }
  std::uint8_t* mutable_plane(std::size_t plane) { return plane == 0 ? y_ : uv_; }

  ImageBuffer(int width, int height);
  ImageBuffer(const ImageBuffer&) = delete;
  ImageBuffer& operator=(const ImageBuffer&) = delete;

 private:
  int width_;
  int height_;
  std::size_t y_stride_;
  std::size_t uv_stride_;
  std::vector<std::uint8_t> storage_;
  std::uint8_t* y_ = nullptr;
  std::uint8_t* uv_ = nullptr;
};

}  // namespace platform
