/*
 * Exercises the simulated display list: the built-in single display, the text format for layouts,
 * and the sources the list is read from. The fixture resets the simulated displays before and
 * after each test so one test's layout cannot leak into the next. A displays file in the directory
 * named by VELORIN_SIM_DIR wins over VELORIN_SIM_DISPLAYS, which wins over the default. Text that
 * fails to parse falls through to the next source.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "env_fixture.hpp"
#include "platform/displays.hpp"
#include "platform/displays_sim.hpp"
#include "platform/shareable_content.hpp"
#include "platform/sim.hpp"

namespace platform {
namespace {

class Displays : public velorin::test::EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    sim::reset_displays();
  }
  void TearDown() override {
    sim::reset_displays();
    EnvTest::TearDown();
  }
};

TEST_F(Displays, DefaultIsOneMainDisplay) {
  auto list = list_displays();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].bounds, (Bounds{0, 0, 1512, 982}));
  EXPECT_TRUE((*list)[0].main);
  EXPECT_EQ(main_display(), (*list)[0].id);
  EXPECT_EQ(display_bounds(main_display()), (Bounds{0, 0, 1512, 982}));
  // An unknown identifier answers with empty bounds rather than an error.
  EXPECT_EQ(display_bounds(999), Bounds{});
}

TEST_F(Displays, ParsesConfigurations) {
  struct Case {
    const char* text;
    std::vector<Display> want;
  };
  // Each display is WIDTHxHEIGHT with optional @X,Y and #ID, comma-separated, spaces allowed.
  // Without a position a display sits right of the previous one, and identifiers count from 1. The
  // display at 0,0 is main, and a lone display is main wherever it sits.
  const Case cases[] = {
      {"1512x982,1920x1080@1512,0", {{1, {0, 0, 1512, 982}, true}, {2, {1512, 0, 1920, 1080}, false}}},
      {" 800x600 , 1024x768 ", {{1, {0, 0, 800, 600}, true}, {2, {800, 0, 1024, 768}, false}}},
      {"1920x1080@-1920,-200,1440x900@0,0#7", {{1, {-1920, -200, 1920, 1080}, false}, {7, {0, 0, 1440, 900}, true}}},
      {"1280x800@100,100", {{1, {100, 100, 1280, 800}, true}}},
      {"1470.5x956", {{1, {0, 0, 1470.5, 956}, true}}},
  };
  for (const auto& c : cases) {
    auto got = sim::parse_displays(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error();
    ASSERT_EQ(got->size(), c.want.size()) << c.text;
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].id, c.want[i].id) << c.text;
      EXPECT_EQ((*got)[i].bounds, c.want[i].bounds) << c.text;
      EXPECT_EQ((*got)[i].main, c.want[i].main) << c.text;
    }
  }
  // Refused: empty text, a missing height or width, zero width, a lone coordinate, a trailing
  // comma or junk, a repeated identifier and identifier 0.
  for (const char* bad :
       {"", "1512", "1512x", "0x600", "800x600@1", "800x600,", "800x600 junk", "1x1#1,2x2#1", "800x600#0", "x600"})
    EXPECT_FALSE(sim::parse_displays(bad)) << bad;
}

TEST_F(Displays, EnvironmentAndBadTextKeepsPrevious) {
  ::setenv("VELORIN_SIM_DISPLAYS", "1512x982,1920x1080@1512,0", 1);
  auto list = list_displays();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(display_bounds((*list)[1].id), (Bounds{1512, 0, 1920, 1080}));
  EXPECT_EQ(list_displays(1)->size(), 1u);
  ::setenv("VELORIN_SIM_DISPLAYS", "nonsense", 1);
  // Unparseable environment text gives the built-in single display.
  EXPECT_EQ(list_displays()->size(), 1u);  // the default again
}

TEST_F(Displays, FileChangesWhileRunning) {
  ::setenv("VELORIN_SIM_DIR", home_.c_str(), 1);
  ::setenv("VELORIN_SIM_DISPLAYS", "1024x768", 1);
  EXPECT_EQ(display_bounds(main_display()).width, 1024);
  sim::set_displays("1512x982,1920x1080@1512,0");
  // With VELORIN_SIM_DIR set, set_displays writes its text to a displays file there, and that file
  // then wins over the environment.
  EXPECT_TRUE(std::filesystem::exists(home_ / "displays"));
  EXPECT_EQ(list_displays()->size(), 2u);
  // Unplugged: the second display's identifier no longer answers.
  sim::set_displays("1512x982");
  EXPECT_EQ(list_displays()->size(), 1u);
  EXPECT_EQ(display_bounds(2), Bounds{});
  // Written by a test straight into the file, as another process would.
  velorin::test::write_all(home_ / "displays", "2560x1440#9\n");
  EXPECT_EQ(main_display(), 9u);
  EXPECT_EQ(display_bounds(9), (Bounds{0, 0, 2560, 1440}));
  velorin::test::write_all(home_ / "displays", "garbage!");
  EXPECT_EQ(display_bounds(main_display()).width, 1024);  // falls back to the environment's list
}

TEST_F(Displays, QueryFailure) {
  // The injected code comes back as the list's error until it is cleared with nullopt.
  sim::set_display_query_error(1001);
  auto list = list_displays();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), 1001);
  sim::set_display_query_error(std::nullopt);
  EXPECT_TRUE(list_displays());
}

TEST_F(Displays, ShareableContentNeedsScreenRecording) {
  ::setenv("VELORIN_SIM_DIR", home_.c_str(), 1);  // permissions live in its file
  sim::set_displays("1512x982,1920x1080@1512,0#5");
  auto content = shareable_content();
  ASSERT_TRUE(content) << content.error();
  ASSERT_EQ(content->displays.size(), 2u);
  EXPECT_EQ(content->displays[1].id, 5u);
  EXPECT_EQ(content->displays[1].width, 1920);
  EXPECT_EQ(content->displays[1].height, 1080);
  auto filter = ContentFilter::whole_display(content->displays[1]);
  ASSERT_TRUE(filter);
  EXPECT_EQ(filter->display, 5u);

  // With the first permission off, shareable_content fails with a message containing declined.
  sim::set_permissions(false, true);
  auto denied = shareable_content();
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().find("declined"), std::string::npos) << denied.error();
}

}  // namespace
}  // namespace platform
