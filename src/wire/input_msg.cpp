/*
 * Gives each input event its short tag and member names, and reads data-channel bytes into the
 * matching `Msg` alternative through the same tagged-record reader the signalling messages use.
 */
#include "wire/input_msg.hpp"

#include "wire/record_reader.hpp"

namespace velorin::wire::detail {

using namespace msg;

template <>
struct Schema<Move> {
  static constexpr std::string_view wire = "m";
  static constexpr auto fields = std::tuple{required<&Move::x>("x"), required<&Move::y>("y")};
};
template <>
struct Schema<Down> {
  static constexpr std::string_view wire = "d";
  static constexpr auto fields = std::tuple{required<&Down::button>("b"), required<&Down::x>("x"), required<&Down::y>("y")};
};
template <>
struct Schema<Up> {
  static constexpr std::string_view wire = "u";
  static constexpr auto fields = std::tuple{required<&Up::button>("b"), required<&Up::x>("x"), required<&Up::y>("y")};
};
template <>
struct Schema<Wheel> {
  static constexpr std::string_view wire = "w";
  static constexpr auto fields = std::tuple{required<&Wheel::dx>("dx"), required<&Wheel::dy>("dy")};
};
template <>
struct Schema<Text> {
  static constexpr std::string_view wire = "txt";
  static constexpr auto fields = std::tuple{required<&Text::text>("s")};
};
template <>
struct Schema<Key> {
  static constexpr std::string_view wire = "key";
  // `mods` is read with `defaulted` rather than `required`, unlike every other member in these
  // schemas.
  static constexpr auto fields = std::tuple{required<&Key::name>("k"), defaulted<&Key::mods>("mods")};
};

}  // namespace velorin::wire::detail

namespace velorin::wire {

Result<Msg> parse_input_msg(std::string_view bytes) {
  // The known-name list is built once, with "t" as the tag member.
  static constexpr auto kKnown = detail::known_names("t", std::type_identity<Msg>{});
  return detail::read_tagged_message<Msg>(bytes, kKnown);
}

Result<Msg> parse_input_msg(std::span<const std::uint8_t> bytes) {
  // Views the same bytes as characters without copying, so binary and text frames go through one
  // reader.
  return parse_input_msg(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velorin::wire
