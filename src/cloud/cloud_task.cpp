#include "cloud/cloud_task.hpp"

#include "cloud/connection.hpp"
#include "cloud/identity.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace velorin::cloud {
namespace {
const log::Target logger("velorin::cloud");
}

std::chrono::nanoseconds next_retry_delay(std::chrono::nanoseconds delay) {
  return std::min<std::chrono::nanoseconds>(delay * 2, kMaxRetryDelay);
}

asio::awaitable<void> cloud_task(std::string cloud_url, app::AppHandle app) {
  auto identity = load_or_create_identity();
  if (!identity) {
    logger.error("облако: не удалось создать device.json: {}", identity.error().display());
    co_return;
  }
  wire::Device device = std::move(*identity);

  std::chrono::nanoseconds delay = kFirstRetryDelay;
  for (;;) {
    auto attempt = co_await run_cloud_connection(cloud_url, app, device);
    if (attempt) {
      delay = kFirstRetryDelay;
    } else {
      logger.warn("облако: {}", attempt.error().display());
    }
    const auto retry_at = clock::now() + delay;
    logger.debug("облако: следующая попытка через {} мс",
                 std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    co_await clock::sleep_until(retry_at);
    delay = next_retry_delay(delay);
  }
}

}  // namespace velorin::cloud
