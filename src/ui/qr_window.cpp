// The pairing window: the account page with the pairing code as a QR code,
// the code in large type and a hint.
#include <qrencode.h>

#include <cmath>

#include <fmt/format.h>

#include "system/cloud_service.hpp"
#include "ui/menu.hpp"

namespace velorin::ui {

std::string qr_content(const std::string& account, const std::string& code) {
  return fmt::format("{}?pair={}", account, code);
}

std::optional<ak::Image> qr_image(const std::string& content, int scale, int* modules) {
  // Level M, the smallest version that holds the text, modes and mask chosen
  // by the encoder as the standard prescribes.
  QRcode* qr = QRcode_encodeString(content.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (qr == nullptr) return std::nullopt;
  const int w = qr->width;
  if (modules != nullptr) *modules = w;

  constexpr double kSide = 260;
  const double m = kSide / (w + 4);  // two modules of quiet zone on each side
  ak::Image img;
  img.width_px = img.height_px = static_cast<int>(kSide * scale);
  img.width_pt = img.height_pt = kSide;
  img.rgba.assign(static_cast<std::size_t>(img.width_px) * img.height_px * 4, 255);
  for (int r = 0; r < w; ++r) {
    for (int c = 0; c < w; ++c) {
      if ((qr->data[r * w + c] & 1) == 0) continue;
      // Lower-left corner (m(c+2), 260 - m(r+3)) in points, y up, size m + 0.5.
      double x0 = m * (c + 2), y0 = kSide - m * (r + 3), side = m + 0.5;
      double top = kSide - (y0 + side);
      int px0 = static_cast<int>(std::lround(x0 * scale));
      int px1 = std::min(img.width_px, static_cast<int>(std::lround((x0 + side) * scale)));
      int py0 = std::max(0, static_cast<int>(std::lround(top * scale)));
      int py1 = std::min(img.height_px, static_cast<int>(std::lround((top + side) * scale)));
      for (int y = py0; y < py1; ++y)
        for (int x = px0; x < px1; ++x) {
          auto* p = &img.rgba[(static_cast<std::size_t>(y) * img.width_px + x) * 4];
          p[0] = p[1] = p[2] = 0;
        }
    }
  }
  QRcode_free(qr);
  return img;
}

void show_qr_window(VelorinMenu& menu) {
  auto code = menu.ui->pair_code.get();
  if (!code) return;
  std::string account = menu.ui->account_url.get().value_or(system::kDefaultAccountPage);
  std::string content = qr_content(account, *code);

  if (!(menu.qr_pair_code && *menu.qr_pair_code == *code)) {
    if (menu.qr_window) {
      menu.qr_window->order_out();
      menu.qr_window.reset();
    }
    auto image = qr_image(content, 2);
    if (!image) return;

    auto window = ak::Window::make(300, 364, "Привязать этот Мак");
    window->set_released_when_closed(false);
    window->set_floating(true);
    window->add_image_view({{20, 84, 260, 260}, std::move(*image)});
    window->add_label({{0, 40, 300, 34}, pair_code_display(*menu.ui).value_or(""), 26, true, true});
    window->add_label({{10, 6, 280, 34},
                       fmt::format("Наведите камеру телефона или введите код\nна {} → «Добавить Мак»",
                                   system::kServiceSite),
                       11, false, true});
    window->center();
    menu.qr_window = window;
    menu.qr_pair_code = *code;
  }
  if (menu.qr_window) {
    ak::activate_ignoring_other_apps();
    menu.qr_window->make_key_and_order_front();
  }
}

}  // namespace velorin::ui
