/*
 * Tests for the pairing QR window and the QR helpers it uses. show_qr_window reads the pair code
 * from the UI state held by the menu fixture, builds or reuses the window kept on the menu, and
 * asks the simulated AppKit to bring it forward. qr_content and qr_image build the link and its
 * picture.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "menu_fixture.hpp"
#include "platform/appkit_sim.hpp"
#include "ui/menu.hpp"

namespace velorin::ui {
namespace {

namespace aks = platform::appkit::sim;

using QrWindow = test::MenuFixture;

TEST_F(QrWindow, NothingWithoutACode) {
  show_qr_window(*menu_);
  EXPECT_TRUE(aks::windows().empty());
  // Without a code there is no window and no activation.
  EXPECT_EQ(aks::activations(), 0);
}

TEST_F(QrWindow, WindowLayoutAndReuse) {
  ui_->pair_code.set("ABC123");
  show_qr_window(*menu_);
  ASSERT_TRUE(menu_->qr_window);
  auto w = menu_->qr_window;
  EXPECT_EQ(w->title(), "Привязать этот Мак");
  EXPECT_EQ(w->content_width(), 300);
  EXPECT_EQ(w->content_height(), 364);
  EXPECT_TRUE(w->floating() && w->centred() && w->visible());
  EXPECT_FALSE(w->released_when_closed());
  ASSERT_EQ(w->labels().size(), 2u);
  // The six-character code is shown split into two groups of three.
  EXPECT_EQ(w->labels()[0].text, "ABC 123");
  EXPECT_EQ(w->labels()[0].font_size, 26);
  EXPECT_TRUE(w->labels()[0].bold);
  EXPECT_EQ(w->labels()[1].text, "Наведите камеру телефона или введите код\nна velorin.cloud → «Добавить Мак»");
  ASSERT_EQ(w->image_views().size(), 1u);
  EXPECT_EQ(w->image_views()[0].frame.x, 20);
  EXPECT_EQ(w->image_views()[0].frame.y, 84);
  EXPECT_EQ(w->image_views()[0].image.width_pt, 260);

  // Same code: the same window comes back, also after the user closed it.
  w->close();
  show_qr_window(*menu_);
  EXPECT_EQ(menu_->qr_window, w);
  EXPECT_TRUE(w->visible());
  // There is one activation per show call: the first and this one.
  EXPECT_EQ(aks::activations(), 2);

  // A new code replaces the window.
  ui_->pair_code.set("XYZ789");
  show_qr_window(*menu_);
  EXPECT_NE(menu_->qr_window, w);
  // The replaced window is hidden, and qr_pair_code keeps the raw code without the space.
  EXPECT_FALSE(w->visible());
  EXPECT_EQ(menu_->qr_window->labels()[0].text, "XYZ 789");
  EXPECT_EQ(menu_->qr_pair_code, "XYZ789");
}

TEST_F(QrWindow, QrContentAndModuleGeometry) {
  EXPECT_EQ(qr_content("https://velorin.cloud/account", "ABC123"), "https://velorin.cloud/account?pair=ABC123");
  int modules = 0;
  auto img = qr_image("HELLO", 10, &modules);
  ASSERT_TRUE(img);
  ASSERT_EQ(modules, 21);  // version 1
  // m = 260 / 25 = 10.4 points; the finder's top-left module covers
  // x 20.8 .. 31.7 and, from the top, 20.3 .. 31.2 points.
  auto dark = [&](double x_pt, double top_pt) {
    // Uses 10 pixels per point, as asked for in the qr_image call. A pixel counts as dark when its
    // red byte is 0.
    int x = static_cast<int>(x_pt * 10), y = static_cast<int>(top_pt * 10);
    return img->rgba[(static_cast<std::size_t>(y) * img->width_px + x) * 4] == 0;
  };
  EXPECT_FALSE(dark(20.5, 25));
  EXPECT_TRUE(dark(21.0, 25));
  EXPECT_TRUE(dark(31.5, 25));
  EXPECT_FALSE(dark(25, 20.0));
  EXPECT_TRUE(dark(25, 20.5));
  EXPECT_FALSE(dark(10, 10)) << "quiet zone is white";
  // Too much data gives a null image.
  EXPECT_FALSE(qr_image(std::string(8000, 'x'), 1)) << "too long for any version";
}

}  // namespace
}  // namespace velorin::ui
