#include "wire/device.hpp"

#include "wire/json_writer.hpp"
#include "wire/record_reader.hpp"

namespace velorin::wire::detail {

template <>
struct Schema<Device> {
  static constexpr auto fields = std::tuple{required<&Device::id>("id"), required<&Device::secret>("secret"),
                                            defaulted<&Device::link_offered>("link_offered")};
};

}  // namespace velorin::wire::detail

namespace velorin::wire {

// The file is ours alone, so members it does not know are only checked for
// syntax and nesting: a newer version may keep anything there.
Result<Device> parse_device(std::string_view bytes) { return detail::read_plain_record<Device>(bytes, false); }

std::string encode_device(const Device& device) { return detail::encode_indented(device); }

}  // namespace velorin::wire
