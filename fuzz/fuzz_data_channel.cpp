// libFuzzer target: what the remote peer sends to the data-channel layer
// besides the messages themselves: DATA_CHANNEL_OPEN and other control
// messages, and the SCTP notifications read by the glue (association
// changes, stream resets). An open that is read must come back unchanged
// through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "dcep.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  if (auto open = rtc::detail::parse_channel_open(message)) {
    if (open->label.size() + open->protocol.size() + 12 > size) std::abort();
    auto again = rtc::detail::parse_channel_open(rtc::detail::encode_channel_open(*open));
    if (!again || !(*again == *open)) std::abort();
  }
  std::span<const uint8_t> notification(data, size);
  auto resets = rtc::detail::incoming_stream_resets(notification);
  if (resets.size() * 2 > size) std::abort();
  (void)rtc::detail::association_change(notification);
  return 0;
}
