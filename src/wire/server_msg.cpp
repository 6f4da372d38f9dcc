/*
 * Describes each host-to-browser signalling message to the generic JSON writer and writes a
 * ServerMsg with it. Each alternative gets its wire name and its members in declaration order.
 * ScreenInfo has no wire name and is written only as a nested object inside the Screens list. The
 * writer ignores the required marks and omits no member here, so every member is always written.
 */
#include "wire/server_msg.hpp"

#include "wire/ice_server_schema.hpp"
#include "wire/json_writer.hpp"

namespace velorin::wire::detail {

using namespace server_msg;

// This is a nested plain record, so it has no wire name. It is written as
// {"w":..,"h":..,"main":..}.
template <>
struct Schema<ScreenInfo> {
  static constexpr auto fields =
      std::tuple{required<&ScreenInfo::w>("w"), required<&ScreenInfo::h>("h"), required<&ScreenInfo::main>("main")};
};

template <>
struct Schema<Challenge> {
  static constexpr std::string_view wire = "challenge";
  static constexpr auto fields = std::tuple{required<&Challenge::nonce>("nonce")};
};
template <>
struct Schema<AuthOk> {
  static constexpr std::string_view wire = "auth_ok";
  static constexpr auto fields = std::tuple{required<&AuthOk::ice>("ice")};
};
template <>
struct Schema<AuthFail> {
  static constexpr std::string_view wire = "auth_fail";
  static constexpr auto fields = std::tuple{required<&AuthFail::reason>("reason")};
};
template <>
struct Schema<Answer> {
  static constexpr std::string_view wire = "answer";
  static constexpr auto fields = std::tuple{required<&Answer::sdp>("sdp")};
};
template <>
struct Schema<Pong> {
  static constexpr std::string_view wire = "pong";
  // With zero fields, append_members writes nothing, so the output is exactly {"type":"pong"}.
  static constexpr auto fields = std::tuple{};
};
template <>
struct Schema<Status> {
  static constexpr std::string_view wire = "status";
  static constexpr auto fields = std::tuple{required<&Status::text>("text")};
};
template <>
struct Schema<Screens> {
  static constexpr std::string_view wire = "screens";
  // For example, one 1440×900 main screen with current 0 gives
  // {"type":"screens","list":[{"w":1440,"h":900,"main":true}],"current":0}.
  static constexpr auto fields = std::tuple{required<&Screens::list>("list"), required<&Screens::current>("current")};
};
template <>
struct Schema<Permissions> {
  static constexpr std::string_view wire = "permissions";
  static constexpr auto fields =
      std::tuple{required<&Permissions::screen>("screen"), required<&Permissions::input>("input")};
};
template <>
struct Schema<Video> {
  static constexpr std::string_view wire = "video";
  static constexpr auto fields =
      std::tuple{required<&Video::native>("native"), required<&Video::max_bitrate>("max_bitrate")};
};
template <>
struct Schema<Kicked> {
  static constexpr std::string_view wire = "kicked";
  static constexpr auto fields = std::tuple{};
};
template <>
struct Schema<server_msg::Error> {
  static constexpr std::string_view wire = "error";
  static constexpr auto fields = std::tuple{required<&server_msg::Error::text>("text")};
};

}  // namespace velorin::wire::detail

namespace velorin::wire {

// This cannot fail. Strings go through append_json_string, which replaces malformed UTF-8 with
// U+FFFD.
std::string encode_server_msg(const ServerMsg& msg) { return detail::encode_tagged("type", msg); }

}  // namespace velorin::wire
