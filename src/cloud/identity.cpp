#include "cloud/identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "config/config.hpp"

namespace velorin::cloud {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Any failure to read (no file, no permission, a directory in its place)
// is nothing read: the caller then makes a new identity. Plain system calls,
// as the standard streams report some of these by throwing.
std::optional<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  for (;;) {
    auto n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Error file_error(std::string_view what, const fs::path& path, int err) {
  return Error::from_errno(err).context(fmt::format("не удалось {} {}", what, path.string()));
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    auto n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

fs::path device_file_path() { return config::config_path().replace_filename("device.json"); }

wire::Device identity_from_seed(const IdentitySeed& seed) {
  static constexpr char kHex[] = "0123456789abcdef";
  wire::Device d;
  for (std::size_t i = 32; i < 42; ++i) d.id += kAlphabet[seed[i] % 32];
  for (std::size_t i = 0; i < 32; ++i) {
    d.secret += kHex[seed[i] >> 4];
    d.secret += kHex[seed[i] & 0xf];
  }
  return d;
}

Result<wire::Device> load_or_create_identity() {
  if (auto bytes = read_whole_file(device_file_path())) return wire::parse_device(*bytes);
  IdentitySeed seed;
  if (::getentropy(seed.data(), seed.size()) != 0) return fail("системный ГСЧ недоступен");
  auto device = identity_from_seed(seed);
  if (auto saved = write_device_file(device); !saved) return fail(saved.error());
  return device;
}

Result<> write_device_file(const wire::Device& device) {
  const fs::path path = device_file_path();
  // mkstemp makes the file with mode 0600, so the secret is never readable
  // by others, not even for a moment.
  std::string temp = path.string() + ".XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return fail(file_error("записать", path, errno));
  const std::string text = wire::encode_device(device);
  int err = 0;
  if (!write_all(fd, text)) err = errno != 0 ? errno : EIO;
  if (err == 0 && ::fchmod(fd, 0600) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return fail(file_error("записать", path, err));
  }
  if (::chmod(path.c_str(), 0600) != 0) return fail(file_error("закрыть доступ к", path, errno));
  return {};
}

}  // namespace velorin::cloud
