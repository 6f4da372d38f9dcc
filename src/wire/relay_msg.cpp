/*
 * Describes each relay message record to the generic reader and writer by giving its wire name and
 * its members. parse_from_server hands the frame text to the tagged reader, which picks the
 * FromServer alternative by its "type" member. encode_to_server writes the ToServer alternative
 * with "type" first. SessionText and SessionClose belong to both variants, so one schema each
 * serves reading and writing.
 */
#include "wire/relay_msg.hpp"

#include "wire/ice_server_schema.hpp"
#include "wire/json_writer.hpp"
#include "wire/record_reader.hpp"

namespace velorin::wire::detail {

template <>
struct Schema<from_server::Welcome> {
  using W = from_server::Welcome;
  static constexpr std::string_view wire = "welcome";
  // When absent, claimed stays false; link_token and pair_code read as none when absent or null.
  static constexpr auto fields =
      std::tuple{required<&W::code>("code"), defaulted<&W::claimed>("claimed"), optional<&W::link_token>("link_token"),
                 optional<&W::pair_code>("pair_code")};
};
template <>
struct Schema<from_server::Rejected> {
  static constexpr std::string_view wire = "rejected";
  static constexpr auto fields = std::tuple{required<&from_server::Rejected::reason>("reason")};
};
template <>
struct Schema<from_server::Open> {
  using O = from_server::Open;
  static constexpr std::string_view wire = "open";
  static constexpr auto fields = std::tuple{required<&O::sid>("sid"), required<&O::peer>("peer"),
                                            required<&O::ice>("ice"), defaulted<&O::owner>("owner")};
};
template <>
struct Schema<SessionText> {
  static constexpr std::string_view wire = "msg";
  static constexpr auto fields = std::tuple{required<&SessionText::sid>("sid"), required<&SessionText::data>("data")};
};
template <>
struct Schema<SessionClose> {
  static constexpr std::string_view wire = "close";
  static constexpr auto fields = std::tuple{required<&SessionClose::sid>("sid")};
};

template <>
struct Schema<to_server::Hello> {
  using H = to_server::Hello;
  static constexpr std::string_view wire = "hello";
  static constexpr auto fields = std::tuple{required<&H::device>("device"), required<&H::secret>("secret"),
                                            required<&H::version>("version"), required<&H::name>("name")};
};

}  // namespace velorin::wire::detail

namespace velorin::wire {

Result<FromServer> parse_from_server(std::string_view text) {
  // Built once: "type" followed by the member names of Welcome, Rejected, Open, Msg and Close,
  // 1+4+1+4+2+1 = 13 entries, with "sid" repeated.
  static constexpr auto kKnown = detail::known_names("type", std::type_identity<FromServer>{});
  // A failure carries the reader's fault text, such as: member "sid": expected an unsigned 64-bit
  // integer, got a string.
  return detail::read_tagged_message<FromServer>(text, kKnown);
}

// For example, Close with sid 7 is written as {"type":"close","sid":7}: the tag comes first, then
// the members, each after a comma.
std::string encode_to_server(const ToServer& msg) { return detail::encode_tagged("type", msg); }

}  // namespace velorin::wire
