#pragma once
// Settings: the VELORIN_* environment variables, filled in from the env file,
// read once at start into the read-only `Config`. Runs on the main thread
// before any other thread exists (the only writer of the environment);
// `set_env_value` later rewrites the file only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/bitrate.hpp"
#include "util/error.hpp"
#include "wire/ice_server.hpp"

namespace velorin::config {

struct Config {
  std::string bind = "0.0.0.0";
  std::uint16_t port = 8080;
  std::vector<wire::IceServer> ice_servers;
  std::string password;
  std::uint64_t screen = 0;
  std::uint32_t fps = 60;
  std::uint32_t width = 1920;
  std::string bitrate = "8M";              // as given, for ffmpeg
  std::uint32_t bitrate_bps = kDefaultBitrate;  // the same, read once
  std::string ffmpeg = "ffmpeg";
  std::uint16_t udp_port = 0;
  std::optional<std::string> cloud_url;
  bool native = true;
};

inline constexpr const char* kDefaultStun = "stun:stun.l.google.com:19302";

// The variable's value, trimmed; absent when unset, not UTF-8 or blank.
std::optional<std::string> env_value(const char* name);
// The number rule: optional "+", then ASCII digits only, at most `max`.
std::optional<std::uint64_t> parse_number(std::string_view text, std::uint64_t max);
Result<std::uint32_t> env_parse_u32(const char* name, std::uint32_t def);
Result<std::uint16_t> env_parse_u16(const char* name, std::uint16_t def);

std::filesystem::path config_path();

// One KEY=VALUE line of the env file, quotes and blanks taken off.
struct EnvEntry {
  std::string key;
  std::string value;
};
// The entries of an env file's text (UTF-8), in file order: blank lines,
// comments, lines without "=" and lines that cannot be set are skipped.
std::vector<EnvEntry> parse_env_text(std::string_view content);
// The number (from 1) of the first line that is not valid UTF-8; none when
// the whole text is.
std::optional<std::size_t> first_line_not_utf8(std::string_view content);
// Fills unset variables from the env file. A file that exists but cannot be
// read, or is not UTF-8, is not used and gets one warning naming it.
void load_env_file();
Result<Config> load_config();
// VELORIN_REQUIRE_PIN: on only for exactly "true" or "1" (not trimmed).
bool require_pin_setting();
// Replaces (or appends) the VELORIN_PASSWORD line of the env file.
Result<> set_env_value(std::string_view value);

std::string trim_trailing_slashes(std::string_view s);
bool capture_is_native(const std::optional<std::string>& value);

}  // namespace velorin::config
