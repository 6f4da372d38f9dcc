#pragma once
// Tests of the menu bar and its windows: a fresh environment (EnvTest), a
// fresh simulated AppKit whose programs journal into the test's home, and the
// menu built on a fresh UI record.
#include <memory>

#include "env_fixture.hpp"
#include "platform/appkit_sim.hpp"
#include "ui/menu.hpp"
#include "ui/ui_state.hpp"

namespace velorin::test {

class MenuFixture : public EnvTest {
 protected:
  void SetUp() override {
    EnvTest::SetUp();
    platform::appkit::sim::reset();
    ::setenv("VELORIN_SIM_DIR", home_.c_str(), 1);
    ui_ = ui::make_ui_state("", false);
    menu_ = ui::build_menu_bar(ui_);
  }
  void TearDown() override {
    menu_.reset();
    platform::appkit::sim::reset();
    EnvTest::TearDown();
  }

  ui::UiHandle ui_;
  std::shared_ptr<ui::VelorinMenu> menu_;
};

}  // namespace velorin::test
