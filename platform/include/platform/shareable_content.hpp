#pragma once
// What the screen-capture framework may capture, and the filter that picks one
// whole display for a stream. The query needs the screen-recording permission;
// without it the answer is an error whose text is the framework's own.
//
// `shareable_content` blocks the calling thread until the framework answers or
// `timeout` passes (an expiry is an error too). Any thread but the main one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "platform/displays.hpp"

namespace platform {

struct ShareableDisplay {
  DisplayId id = 0;
  // The display's size in points.
  std::int32_t width = 0;
  std::int32_t height = 0;
  // The back-end's own object for this display; the simulated Mac has none.
  std::shared_ptr<const void> native;
};

struct ShareableContent {
  std::vector<ShareableDisplay> displays;
};

std::expected<ShareableContent, std::string> shareable_content(
    std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Captures one whole display with no window left out.
struct ContentFilter {
  DisplayId display = 0;
  std::shared_ptr<const void> native;

  static std::expected<ContentFilter, std::string> whole_display(const ShareableDisplay& display);
};

}  // namespace platform
