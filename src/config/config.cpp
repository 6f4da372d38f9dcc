#include "config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "util/home.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace velorin::config {
namespace fs = std::filesystem;
namespace {

const log::Target logger("velorin::config");

// The whole file. A directory, or any other failure to read, is an error
// carrying the system's reason (a directory opens, but reading it fails).
Result<std::string> read_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      ::close(fd);
      return fail(Error::from_errno(err));
    }
  }
  ::close(fd);
  return out;
}

// Lines split at "\n"; a "\r" just before the "\n" belongs to the line end.
// A text ending in "\n" has no empty last line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

std::string_view strip_char(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

Result<std::uint64_t> env_parse(const char* name, std::uint64_t def, std::uint64_t max) {
  auto v = env_value(name);
  if (!v) return def;
  if (auto n = parse_number(*v, max)) return *n;
  return fail("неверное значение {}={}", name, *v);
}

}  // namespace

std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string_view v(raw);
  if (!text::is_utf8(v)) return std::nullopt;
  v = text::trim(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<std::uint64_t> parse_number(std::string_view s, std::uint64_t max) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

Result<std::uint32_t> env_parse_u32(const char* name, std::uint32_t def) {
  auto n = env_parse(name, def, UINT32_MAX);
  if (!n) return fail(n.error());
  return static_cast<std::uint32_t>(*n);
}

Result<std::uint16_t> env_parse_u16(const char* name, std::uint16_t def) {
  auto n = env_parse(name, def, UINT16_MAX);
  if (!n) return fail(n.error());
  return static_cast<std::uint16_t>(*n);
}

fs::path config_path() {
  if (auto v = env_value("VELORIN_CONFIG")) return fs::path(*v);
  return home_folder().value_or(".") / ".velorin" / "velorin.env";
}

std::vector<EnvEntry> parse_env_text(std::string_view content) {
  std::vector<EnvEntry> entries;
  for (const auto& raw : split_lines(content)) {
    auto line = text::trim(raw);
    if (line.empty() || line.starts_with('#')) continue;
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = text::trim(line.substr(0, eq));
    auto value = strip_char(strip_char(text::trim(line.substr(eq + 1)), '"'), '\'');
    // Such keys or values cannot live in the environment.
    if (key.empty() || key.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) continue;
    entries.push_back({std::string(key), std::string(value)});
  }
  return entries;
}

std::optional<std::size_t> first_line_not_utf8(std::string_view content) {
  if (text::is_utf8(content)) return std::nullopt;
  std::size_t number = 1;
  for (const auto& line : split_lines(content)) {
    if (!text::is_utf8(line)) return number;
    ++number;
  }
  return number;  // not reached: some line holds the fault
}

void load_env_file() {
  auto path = config_path();
  auto content = read_file(path);
  if (!content) {
    // No file is the usual case before installation; anything else means
    // settings the user wrote are not in force, and says so.
    std::error_code ec;
    if (fs::exists(path, ec) || fs::is_symlink(path, ec))
      logger.warn("файл настроек {} не прочитан ({}): настройки из него не действуют", path.string(),
                  content.error().display());
    return;
  }
  if (auto bad = first_line_not_utf8(*content)) {
    logger.warn("файл настроек {} не прочитан: строка {} не в кодировке UTF-8; настройки из него не действуют",
                path.string(), *bad);
    return;
  }
  for (const auto& [key, value] : parse_env_text(*content)) {
    if (std::getenv(key.c_str()) != nullptr) continue;
    ::setenv(key.c_str(), value.c_str(), 1);
  }
  logger.info("настройки загружены из {}", path.string());
}

std::string trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

bool capture_is_native(const std::optional<std::string>& value) { return !(value && *value == "ffmpeg"); }

bool require_pin_setting() {
  const char* v = std::getenv("VELORIN_REQUIRE_PIN");
  return v != nullptr && (std::string_view(v) == "true" || std::string_view(v) == "1");
}

Result<Config> load_config() {
  Config c;
  if (auto p = env_value("VELORIN_PASSWORD")) {
    if (text::count_scalars(*p) < 4) return fail("VELORIN_PASSWORD слишком короткий: нужно минимум 4 символа");
    c.password = *p;
  }

  c.ice_servers.push_back(wire::IceServer{{env_value("VELORIN_STUN").value_or(kDefaultStun)}, "", ""});
  if (auto turn = env_value("VELORIN_TURN_URL")) {
    c.ice_servers.push_back(wire::IceServer{text::split_trimmed(*turn), env_value("VELORIN_TURN_USER").value_or(""),
                                            env_value("VELORIN_TURN_PASS").value_or("")});
  }

  if (auto b = env_value("VELORIN_BIND")) c.bind = *b;

  auto port = env_parse_u16("VELORIN_PORT", 8080);
  if (!port) return fail(port.error());
  c.port = *port;

  if (auto s = env_value("VELORIN_SCREEN")) {
    std::string_view rest = *s;
    if (rest.starts_with("Capture screen")) rest.remove_prefix(14);
    auto n = parse_number(text::trim(rest), UINT64_MAX);
    if (!n) return fail("неверное значение VELORIN_SCREEN={}: нужно «Capture screen N» или N", *s);
    c.screen = *n;
  }

  auto fps = env_parse_u32("VELORIN_FPS", 60);
  if (!fps) return fail(fps.error());
  c.fps = *fps;
  auto width = env_parse_u32("VELORIN_WIDTH", 1920);
  if (!width) return fail(width.error());
  c.width = *width;

  if (auto b = env_value("VELORIN_BITRATE")) c.bitrate = *b;
  c.bitrate_bps = parse_bitrate(c.bitrate);
  if (!bitrate_is_number(c.bitrate))
    logger.warn("VELORIN_BITRATE={} — не число (нужно, например, 8M, 2.5M или 800k): видео пойдёт с битрейтом {} кбит/с",
                c.bitrate, c.bitrate_bps / 1000);

  if (auto f = env_value("VELORIN_FFMPEG")) {
    c.ffmpeg = *f;
  } else {
    c.ffmpeg = "ffmpeg";
    for (const char* candidate : {"/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
      std::error_code ec;
      if (fs::exists(candidate, ec)) {
        c.ffmpeg = candidate;
        break;
      }
    }
  }

  auto udp = env_parse_u16("VELORIN_UDP_PORT", 0);
  if (!udp) return fail(udp.error());
  c.udp_port = *udp;

  if (auto u = env_value("VELORIN_CLOUD_URL")) c.cloud_url = trim_trailing_slashes(*u);
  c.native = capture_is_native(env_value("VELORIN_CAPTURE"));
  return c;
}

Result<> set_env_value(std::string_view value) {
  // A line break would split the password over two lines of the file and
  // corrupt it; the menu's dialog never produces one.
  if (value.find_first_of("\r\n") != std::string_view::npos) return fail("пароль не может содержать перевод строки");
  if (value.find('\0') != std::string_view::npos) return fail("пароль не может содержать нулевой символ");

  fs::path path = config_path();
  std::vector<std::string> lines;
  std::error_code ec;
  if (fs::exists(path, ec)) {
    // Start from nothing only when there is no file: an existing file that
    // cannot be read must not be replaced by a one-line file.
    auto content = read_file(path);
    if (!content)
      return fail(std::move(content.error()).context(fmt::format("не удалось прочитать {}", path.string())));
    lines = split_lines(*content);
    // Write through a link rather than replace it.
    if (fs::is_symlink(path, ec)) path = fs::canonical(path, ec);
  }

  std::string line = "VELORIN_PASSWORD=";
  line += value;
  bool replaced = false;
  for (auto& l : lines) {
    if (l.starts_with("VELORIN_PASSWORD=")) {
      l = line;
      replaced = true;
      break;
    }
  }
  if (!replaced) lines.push_back(line);

  if (path.has_parent_path()) {
    fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from(ec).context(fmt::format("не удалось создать {}", path.parent_path().string())));
  }

  std::string out;
  for (const auto& l : lines) {
    out += l;
    out += '\n';
  }

  // Write a private temporary file beside the old one and move it into place,
  // so the file is never half-written and never readable by others.
  fs::path tmp = path;
  tmp += ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error::from_errno(errno).context(fmt::format("не удалось записать {}", path.string())));
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(Error::from_errno(err).context(fmt::format("не удалось записать {}", path.string())));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(err).context(fmt::format("не удалось записать {}", path.string())));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno(err).context(fmt::format("не удалось записать {}", path.string())));
  }
  ::chmod(path.c_str(), 0600);
  return {};
}

}  // namespace velorin::config
