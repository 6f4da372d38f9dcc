#pragma once
// The Mac's identity towards the cloud relay, as kept in device.json.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace velorin::wire {

struct Device {
  std::string id;
  std::string secret;
  bool link_offered = false;  // the link page has been opened for this identity

  bool operator==(const Device&) const = default;
};

// Reads the complete bytes of device.json. Members the record does not have
// are checked for syntax and nesting only.
Result<Device> parse_device(std::string_view bytes);

// The file's text: one member per line, indented by two spaces, no line end
// after the closing brace.
std::string encode_device(const Device& device);

}  // namespace velorin::wire
