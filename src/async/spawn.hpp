#pragma once
// Starting an independent task whose handle nobody keeps. An exception that
// escapes it is a programming error: it is logged rather than lost.
#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "util/log.hpp"

namespace velorin {

template <typename Executor, typename Awaitable>
void spawn_detached(Executor ex, Awaitable task, const char* what) {
  boost::asio::co_spawn(ex, std::move(task), [what](std::exception_ptr ep, auto&&...) {
    if (!ep) return;
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      log::Target("velorin").error("задача {} прервана: {}", what, e.what());
    }
  });
}

}  // namespace velorin
