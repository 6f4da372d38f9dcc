#include "cloud/connection.hpp"
#include "cloud/identity.hpp"
#include "platform/programs.hpp"
#include "system/system.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velorin::cloud {
namespace {
const log::Target logger("velorin::cloud");
}

std::string computer_name() {
  auto out = process::run_capture(platform::program_path("/usr/sbin/scutil"), {"--get", "ComputerName"});
  if (!out) return "Mac";
  std::string name(text::trim(text::lossy_utf8(out->out)));
  return name.empty() ? "Mac" : name;
}

void apply_welcome(const wire::from_server::Welcome& welcome, const std::string& cloud_url, app::AppState& app,
                   wire::Device& device) {
  ui::UiState& ui = *app.ui;
  const std::string address = system::link_url(cloud_url, welcome.code);
  logger.info("облако: подключено, адрес {}", address);
  ui.link.set(address);
  ui.account_url.set(text::replace_first(address, "/d/" + welcome.code, "/account"));
  ui.pair_code.set(welcome.pair_code);
  ui.claimed.store(welcome.claimed);
  ui.online.store(true);

  if (!welcome.link_token || welcome.claimed) return;
  const std::string page = text::replace_first(system::link_url(cloud_url, ""), "/d/", "/link/") + *welcome.link_token;
  logger.info("облако: Мак не привязан к аккаунту, код для привязки {}, ссылка: {}", welcome.pair_code.value_or(""),
              page);
  if (device.link_offered) return;
  ui.show_qr_request.store(true);
  system::open_with_system(page);
  device.link_offered = true;
  (void)write_device_file(device);  // the flag stays set in memory even when this fails
}

}  // namespace velorin::cloud
