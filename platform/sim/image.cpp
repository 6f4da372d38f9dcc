// PNG reading and writing for images, and the window renderer, on libpng.
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/appkit.hpp"

namespace platform::appkit {

// The libpng simplified API reads the header first, which fills width and height, and then
// decodes. Setting the format to RGBA before finishing converts any PNG colour type to 8-bit RGBA.
// A bad header or a failed decode gives nullopt.
std::optional<Image> decode_png(const std::uint8_t* data, std::size_t size) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) return std::nullopt;
  img.format = PNG_FORMAT_RGBA;
  Image out;
  out.width_px = static_cast<int>(img.width);
  out.height_px = static_cast<int>(img.height);
  // PNG_IMAGE_SIZE depends on the format set just above, so it must come after it; a 3x2 image
  // gives 3*2*4 = 24 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means the rows are tightly packed, width*4 bytes each.
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    png_image_free(&img);
    return std::nullopt;
  }
  // Points equal pixels, so a decoded image has a scale of 1.
  out.width_pt = out.width_px;
  out.height_pt = out.height_px;
  return out;
}

bool write_png(const Image& image, const std::string& path) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(image.width_px);
  img.height = static_cast<png_uint_32>(image.height_px);
  img.format = PNG_FORMAT_RGBA;
  // The rows are read tightly packed, so rgba must hold width_px*height_px*4 bytes; libpng's
  // nonzero result means success.
  return png_image_write_to_file(&img, path.c_str(), 0, image.rgba.data(), 0, nullptr) != 0;
}

bool Window::save_png(const std::string& path, double scale) const {
  Image canvas;
  canvas.width_px = static_cast<int>(std::lround(w_ * scale));
  canvas.height_px = static_cast<int>(std::lround(h_ * scale));
  // Every byte starts at 236, alpha included, and the next loop makes the alpha opaque.
  canvas.rgba.assign(static_cast<std::size_t>(canvas.width_px) * canvas.height_px * 4, 236);
  for (std::size_t i = 3; i < canvas.rgba.size(); i += 4) canvas.rgba[i] = 255;
  // Blends the pixel over the opaque canvas by its alpha and drops any point outside it. For
  // example, a black pixel with alpha 128 over 236 gives (0*128 + 236*127)/255 = 117.
  auto put = [&](int x, int y, const std::uint8_t* px) {
    if (x < 0 || y < 0 || x >= canvas.width_px || y >= canvas.height_px) return;
    std::uint8_t* d = &canvas.rgba[(static_cast<std::size_t>(y) * canvas.width_px + x) * 4];
    unsigned a = px[3];
    for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((px[c] * a + d[c] * (255 - a)) / 255);
  };
  for (const auto& v : images_) {
    // Empty images are skipped, which also keeps the fit ratio from dividing by zero.
    if (v.image.width_px == 0 || v.image.height_px == 0) continue;
    // Proportional scaling into the frame, centred; y grows upwards in points.
    double fit = std::min(v.frame.w / v.image.width_px, v.frame.h / v.image.height_px);
    double dw = v.image.width_px * fit, dh = v.image.height_px * fit;
    double left = (v.frame.x + (v.frame.w - dw) / 2) * scale;
    // Flips y: the top edge is the window height minus the upper edge of the centred picture. For
    // example, with h_=100, frame y=10, h=40 and dh=20, top is 100-(10+30) = 60 points, times
    // scale.
    double top = (h_ - (v.frame.y + (v.frame.h + dh) / 2)) * scale;
    int pw = static_cast<int>(std::lround(dw * scale)), ph = static_cast<int>(std::lround(dh * scale));
    for (int y = 0; y < ph; ++y)
      for (int x = 0; x < pw; ++x) {
        // Nearest-neighbour sampling. With a source 4 px wide drawn 8 px wide, x=5 samples column
        // 5*4/8 = 2.
        int sx = std::min(v.image.width_px - 1, x * v.image.width_px / std::max(pw, 1));
        int sy = std::min(v.image.height_px - 1, y * v.image.height_px / std::max(ph, 1));
        put(static_cast<int>(left) + x, static_cast<int>(top) + y,
            &v.image.rgba[(static_cast<std::size_t>(sy) * v.image.width_px + sx) * 4]);
      }
  }
  return write_png(canvas, path);
}

}  // namespace platform::appkit
