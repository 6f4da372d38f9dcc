/*
 * Declares the JSON shape of each signalling message and reads a payload into the matching
 * `ClientMsg` alternative. Each `Schema` gives the tag value in `wire` and the members to read.
 */
#include "wire/client_msg.hpp"

#include "wire/record_reader.hpp"

namespace velorin::wire::detail {

using namespace client_msg;

template <>
struct Schema<Auth> {
  static constexpr std::string_view wire = "auth";
  // Both members are optional, so an "auth" with neither is still read; what that means is for the
  // caller to decide.
  static constexpr auto fields = std::tuple{optional<&Auth::proof>("proof"), optional<&Auth::password>("password")};
};
template <>
struct Schema<Offer> {
  static constexpr std::string_view wire = "offer";
  static constexpr auto fields = std::tuple{required<&Offer::sdp>("sdp")};
};
template <>
struct Schema<Screen> {
  static constexpr std::string_view wire = "screen";
  static constexpr auto fields = std::tuple{required<&Screen::index>("index")};
};
template <>
struct Schema<Keyframe> {
  static constexpr std::string_view wire = "keyframe";
  // No members: the tag alone makes a keyframe request.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Schema<Bitrate> {
  static constexpr std::string_view wire = "bitrate";
  static constexpr auto fields = std::tuple{required<&Bitrate::bps>("bps")};
};
template <>
struct Schema<Ping> {
  static constexpr std::string_view wire = "ping";
  static constexpr auto fields = std::tuple{};
};

}  // namespace velorin::wire::detail

namespace velorin::wire {

Result<ClientMsg> parse_client_msg(std::string_view payload) {
  // Built once as a constant from the tag member "type" and the variant's alternatives.
  static constexpr auto kKnown = detail::known_names("type", std::type_identity<ClientMsg>{});
  return detail::read_tagged_message<ClientMsg>(payload, kKnown);
}

}  // namespace velorin::wire
