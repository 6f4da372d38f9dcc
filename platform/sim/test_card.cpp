// The simulated display's picture. A background (bars, ramp, track, bands and
// the title) is drawn once per card; each frame restores from it only the
// rectangles that the buffer's previous frame drew on, then draws the moving
// square, the text lines and the pointer again.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "font.hpp"
#include "platform/capture_sim.hpp"
#include "platform/input_sim.hpp"

namespace platform::sim {
namespace {

// Pixel rectangle in the frame; width or height 0 means nothing is covered.
struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct Yuv {
  std::uint8_t y, u, v;
};

// Video-range luma limits for black and white.
constexpr std::uint8_t kBlack = 16;
constexpr std::uint8_t kWhite = 235;

// BT.709, video range, from R, G, B in 0..1.
Yuv rgb(double r, double g, double b) {
  // White (1, 1, 1) gives Y 235, U 128, V 128, and black gives 16, 128, 128. Results are rounded
  // and clamped to 0..255.
  double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  auto q = [](double v) { return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0))); };
  return {q(16 + 219 * y), q(128 + 224 * (b - y) / 1.8556), q(128 + 224 * (r - y) / 1.5748)};
}

// Grows `r` to even edges (so it covers whole chroma samples) and clips it.
Rect even_clip(Rect r, int w, int h) {
  // Example: {3, 5, 4, 2} becomes x 2..8 and y 4..8, that is {2, 4, 6, 4}. Negative edges are
  // clipped to 0 and far edges to the image size.
  int x0 = std::max(0, r.x & ~1), y0 = std::max(0, r.y & ~1);
  int x1 = std::min(w, (r.x + r.w + 1) & ~1), y1 = std::min(h, (r.y + r.h + 1) & ~1);
  return {x0, y0, std::max(0, x1 - x0), std::max(0, y1 - y0)};
}

// Plane 1 holds interleaved U,V byte pairs, one pair per 2x2 block of luma. The rectangle is made
// even so that whole pairs are written.
void fill(ImageBuffer& img, Rect r, Yuv c) {
  r = even_clip(r, img.width(), img.height());
  for (int y = r.y; y < r.y + r.h; ++y) std::memset(img.mutable_plane(0) + y * img.stride(0) + r.x, c.y, r.w);
  for (int y = r.y / 2; y < (r.y + r.h) / 2; ++y) {
    auto* row = img.mutable_plane(1) + y * img.stride(1);
    for (int x = r.x / 2; x < (r.x + r.w) / 2; ++x) {
      row[2 * x] = c.u;
      row[2 * x + 1] = c.v;
    }
  }
}

// Both images must have the same size. A chroma row has one two-byte pair per two pixels, so the
// chroma copy uses the same byte offset `r.x` and length `r.w` as luma.
void copy_rect(const ImageBuffer& from, ImageBuffer& to, Rect r) {
  r = even_clip(r, to.width(), to.height());
  if (r.w == 0 || r.h == 0) return;
  for (int y = r.y; y < r.y + r.h; ++y)
    std::memcpy(to.mutable_plane(0) + y * to.stride(0) + r.x, from.plane(0) + y * from.stride(0) + r.x, r.w);
  for (int y = r.y / 2; y < (r.y + r.h) / 2; ++y)
    std::memcpy(to.mutable_plane(1) + y * to.stride(1) + r.x, from.plane(1) + y * from.stride(1) + r.x, r.w);
}

// Draws luma only: the text stands on neutral (grey or black) bands.
void draw_text(ImageBuffer& img, int x, int y, int scale, std::u32string_view s, std::uint8_t luma) {
  // Each glyph is followed by one blank column. Drawing stops at the first glyph that would cross
  // the right edge, and rows outside the image are skipped.
  const int advance = (kGlyphWidth + 1) * scale;
  for (char32_t c : s) {
    if (x + kGlyphWidth * scale > img.width()) break;
    const Glyph& g = glyph(c);
    for (int row = 0; row < kGlyphHeight; ++row) {
      for (int col = 0; col < kGlyphWidth; ++col) {
        // The highest used bit of each glyph row is its leftmost column.
        if (!(g[row] & (1u << (kGlyphWidth - 1 - col)))) continue;
        for (int dy = 0; dy < scale; ++dy) {
          int py = y + row * scale + dy;
          if (py < 0 || py >= img.height()) continue;
          std::memset(img.mutable_plane(0) + py * img.stride(0) + x + col * scale, luma, scale);
        }
      }
    }
    x += advance;
  }
}

std::u32string ascii(const std::string& s) { return {s.begin(), s.end()}; }

// The arrow pointer, 12 x 19 points; '#' outline, 'o' fill; hot spot top left.
constexpr const char* kArrow[] = {
    "#...........", "##..........", "#o#.........", "#oo#........", "#ooo#.......", "#oooo#......", "#ooooo#.....",
    "#oooooo#....", "#ooooooo#...", "#oooooooo#..", "#ooooo#####.", "#oo#oo#.....", "#o#.#oo#....", "##..#oo#....",
    "#....#oo#...", ".....#oo#...", "......#oo#..", "......#oo#..", ".......##...",
};
constexpr int kArrowW = 12, kArrowH = 19;

// Draws the arrow with its tip at (tx, ty), `f` pixels per point; returns the
// rectangle it may have touched.
Rect draw_pointer(ImageBuffer& img, double tx, double ty, double f) {
  // Nearest-point scaling: each pixel looks up the arrow cell at (pixel offset / f). The returned
  // rectangle is not clipped; `copy_rect` clips it when it is restored.
  int x0 = static_cast<int>(std::floor(tx)), y0 = static_cast<int>(std::floor(ty));
  int w = static_cast<int>(std::ceil(kArrowW * f)), h = static_cast<int>(std::ceil(kArrowH * f));
  for (int py = std::max(0, y0); py < std::min(img.height(), y0 + h); ++py) {
    int by = static_cast<int>((py - y0) / f);
    if (by >= kArrowH) continue;
    for (int px = std::max(0, x0); px < std::min(img.width(), x0 + w); ++px) {
      int bx = static_cast<int>((px - x0) / f);
      if (bx >= kArrowW) continue;
      char ink = kArrow[by][bx];
      if (ink == '.') continue;
      img.mutable_plane(0)[py * img.stride(0) + px] = ink == '#' ? kBlack : kWhite;
      // The chroma pair under each drawn pixel is set to neutral, so the arrow shows black and
      // white on any colour.
      auto* uv = img.mutable_plane(1) + (py / 2) * img.stride(1) + (px / 2) * 2;
      uv[0] = uv[1] = 128;
    }
  }
  return {x0, y0, w, h};
}

// Gives UTC time with milliseconds, such as "13:05:09.042 UTC".
std::string wall_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  tm t{};
  ::gmtime_r(&ts.tv_sec, &t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03ld UTC", t.tm_hour, t.tm_min, t.tm_sec, ts.tv_nsec / 1000000);
  return buf;
}

// Truncates toward zero, then clears the low bit: 7.9 gives 6 and 626.4 gives 626.
int even(double v) { return static_cast<int>(v) & ~1; }

// `dirty` lists the rectangles this buffer's last frame drew over. `drawn` stays false until the
// whole background has been copied in once. `busy` is set while the frame is handed out.
struct Slot {
  std::unique_ptr<ImageBuffer> image;
  std::vector<Rect> dirty;
  bool drawn = false;
  std::atomic<bool> busy{false};
};

using Pool = std::vector<std::unique_ptr<Slot>>;

}  // namespace

struct TestCard::Impl {
  DisplayId display;
  int w, h, scale;
  ImageBuffer background;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
  int title_h, bars_end, ramp_end, track_end, margin, line_h;

  // Width and height are at least 2. The scale is the smaller whole multiple of 480x300 and at
  // least 1, so 1920x1080 gives min(4, 3) = 3.
  Impl(DisplayId id, int width, int height)
      : display(id),
        w(std::max(width, 2)),
        h(std::max(height, 2)),
        scale(std::max(1, std::min(w / 480, h / 300))),
        background(w, h) {
    // Bands end at 58, 66 and 78 percent of the height, and each is kept at or below the next. For
    // h 1080 and scale 3 this gives title 34, bars 626, ramp 712 and track 842.
    title_h = even(11 * scale + 1);
    bars_end = std::max(title_h, even(h * 0.58));
    ramp_end = std::max(bars_end, even(h * 0.66));
    track_end = std::max(ramp_end, even(h * 0.78));
    margin = 4 * scale;
    line_h = 11 * scale;
    draw_background();
  }

  void draw_background() {
    fill(background, {0, 0, w, h}, rgb(0, 0, 0));
    static const double kBars[7][3] = {{.75, .75, .75}, {.75, .75, 0}, {0, .75, .75}, {0, .75, 0},
                                       {.75, 0, .75},   {.75, 0, 0},   {0, 0, .75}};
    for (int i = 0; i < 7; ++i) {
      // The last bar runs to `w`, so rounding never leaves an uncovered strip at the right edge.
      int x0 = even(w * i / 7.0), x1 = i == 6 ? w : even(w * (i + 1) / 7.0);
      fill(background, {x0, title_h, x1 - x0, bars_end - title_h}, rgb(kBars[i][0], kBars[i][1], kBars[i][2]));
    }
    for (int i = 0; i < 16; ++i) {
      int x0 = even(w * i / 16.0), x1 = i == 15 ? w : even(w * (i + 1) / 16.0);
      fill(background, {x0, bars_end, x1 - x0, ramp_end - bars_end}, rgb(i / 15.0, i / 15.0, i / 15.0));
    }
    fill(background, {0, ramp_end, w, track_end - ramp_end}, rgb(.12, .12, .12));
    std::string title = "VELORIN SIMULATED MAC - DISPLAY " + std::to_string(display) + " - " + std::to_string(w) + "x" +
                        std::to_string(h);
    draw_text(background, margin, 2 * scale, scale, ascii(title), 200);
  }

  // Text lines start a margin below the track, one `line_h` apart, span the full width, and are
  // one glyph tall.
  Rect text_line(int index) const { return {0, track_end + margin + index * line_h, w, kGlyphHeight * scale}; }

  // Since the background never changes, a reused buffer only needs the areas its last frame
  // covered restored, not a full copy.
  void draw(Slot& slot, std::uint64_t frame, MediaTime time, bool shows_cursor) {
    ImageBuffer& img = *slot.image;
    if (!slot.drawn) {
      copy_rect(background, img, {0, 0, w, h});
      slot.drawn = true;
    } else {
      for (const Rect& r : slot.dirty) copy_rect(background, img, r);
    }
    slot.dirty.clear();

    // The square crosses the track and back every four seconds.
    int track_h = track_end - ramp_end;
    int side = std::max(2, track_h - 4 * scale);
    // The phase runs 0..1 over four seconds and folds into a triangle wave. Both 1 s and 3 s give
    // 0.5, the middle of the track; negative times count as 0.
    double phase = std::fmod(std::max(0.0, time.seconds()), 4.0) / 4.0;
    double tri = phase < 0.5 ? phase * 2 : 2 - phase * 2;
    Rect square{margin + static_cast<int>(tri * std::max(0, w - 2 * margin - side)), ramp_end + 2 * scale, side,
                std::max(0, track_h - 4 * scale)};
    fill(img, square, rgb(1, 1, 1));
    slot.dirty.push_back(even_clip(square, w, h));

    char frame_text[32];
    std::snprintf(frame_text, sizeof frame_text, "FRAME %09llu  ", static_cast<unsigned long long>(frame));
    input::Point p = input::sim::pointer();
    char pointer_text[64];
    std::snprintf(pointer_text, sizeof pointer_text, "POINTER %.1f, %.1f", p.x, p.y);
    std::u32string typed = U"TYPED " + input::sim::typed_text();
    int max_chars = std::max(1, (w - 2 * margin) / ((kGlyphWidth + 1) * scale));
    // Keeps the "TYPED " prefix (6 characters) and the newest text, so the line is exactly
    // `max_chars` long.
    if (typed.size() > static_cast<std::size_t>(max_chars)) typed.erase(6, typed.size() - max_chars);
    std::u32string lines[3] = {ascii(frame_text + wall_clock()), typed, ascii(pointer_text)};
    for (int i = 0; i < 3; ++i) {
      Rect r = text_line(i);
      // A line that would pass the bottom edge stops drawing, and no later line is drawn.
      if (r.y + r.h > h) break;
      draw_text(img, margin, r.y, scale, lines[i], kWhite);
      slot.dirty.push_back(r);
    }

    if (shows_cursor) {
      Bounds b = display_bounds(display);
      if (b.width > 0 && b.height > 0) {
        // Points become pixels by the display's scale. The horizontal factor also sizes the arrow,
        // and a pointer outside this display is not drawn.
        double fx = w / b.width, fy = h / b.height;
        double tx = (p.x - b.x) * fx, ty = (p.y - b.y) * fy;
        if (tx >= 0 && ty >= 0 && tx < w && ty < h) slot.dirty.push_back(draw_pointer(img, tx, ty, fx));
      }
    }
  }
};

TestCard::TestCard(DisplayId display, int width, int height, int pool_size)
    : impl_(std::make_unique<Impl>(display, width, height)) {
  // At least one buffer is made, and every buffer has the card's size.
  for (int i = 0; i < std::max(pool_size, 1); ++i) {
    auto slot = std::make_unique<Slot>();
    slot->image = std::make_unique<ImageBuffer>(impl_->w, impl_->h);
    impl_->pool->push_back(std::move(slot));
  }
}

TestCard::~TestCard() = default;

// Takes the first free slot, or gives nullptr when every frame is still out.
std::shared_ptr<ImageBuffer> TestCard::next_frame(std::uint64_t frame_number, MediaTime time, bool shows_cursor) {
  for (auto& slot : *impl_->pool) {
    if (slot->busy.load(std::memory_order_acquire)) continue;
    slot->busy.store(true, std::memory_order_relaxed);
    impl_->draw(*slot, frame_number, time, shows_cursor);
    // The deleter hands the slot back; the pool outlives the card while any
    // frame is still out.
    Slot* raw = slot.get();
    // The deleter frees nothing; it only marks the slot free again. Its release store pairs with
    // the acquire load above, so the next draw starts after the frame's user is done. The captured
    // `pool` keeps the slots alive after the card is destroyed.
    return std::shared_ptr<ImageBuffer>(raw->image.get(), [pool = impl_->pool, raw](ImageBuffer*) {
      raw->busy.store(false, std::memory_order_release);
    });
  }
  return nullptr;
}

}  // namespace platform::sim
