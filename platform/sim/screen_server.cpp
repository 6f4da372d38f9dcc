// The simulated screen for the ffmpeg stand-in: what a Mac's avfoundation
// input would capture. The host serves every display's test card, the same
// picture its own capture stream shows (typed text and pointer included), as
// raw NV12 frames on the unix socket $VELORIN_SIM_DIR/screen.sock.
//
// A client writes one line "N W R": the display's index in the list, the
// widest picture it wants (0: the display's full size, twice its points) and
// the frame rate. The answer is a line "W H" with the picture's size, then
// frames of W·H luma bytes and W·H/2 interleaved chroma bytes, one per tick
// of the rate, until the client goes; a client that reads slowly slows the
// ticks down. A request that cannot be served is answered "error TEXT".
// Taking the screen-recording permission away ends every stream, as the Mac
// ends a running capture then: the client reads the end of the stream.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_sim.hpp"
#include "platform/displays.hpp"
#include "platform/permissions.hpp"
#include "platform/sim.hpp"
#include "screen_server.hpp"

namespace platform::sim {
namespace {

using Clock = std::chrono::steady_clock;

bool send_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < 100) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    line += c;
  }
  return line;
}

void serve(int fd) {
  unsigned index = 0, max_width = 0, rate = 0;
  const std::string request = read_line(fd);
  auto refuse = [fd](const char* text) {
    std::string line = std::string("error ") + text + "\n";
    (void)send_all(fd, line.data(), line.size());
  };
  if (std::sscanf(request.c_str(), "%u %u %u", &index, &max_width, &rate) != 3 || rate == 0) {
    refuse("bad request");
    return;
  }
  auto displays = list_displays();
  if (!displays || index >= displays->size()) {
    refuse("Invalid device index");
    return;
  }
  const Display& d = (*displays)[index];
  // As the host's own capture sizes it: twice the points, at most max_width
  // wide, even sides.
  const long dw = std::max(2L, static_cast<long>(d.bounds.width));
  const long dh = std::max(2L, static_cast<long>(d.bounds.height));
  long w = max_width == 0 ? 2 * dw : (std::min(2 * dw, static_cast<long>(max_width)) & ~1L);
  w = std::max(w, 2L);
  const long h = std::max((w * dh / dw) & ~1L, 2L);
  const std::string head = std::to_string(w) + " " + std::to_string(h) + "\n";
  if (!send_all(fd, head.data(), head.size())) return;

  TestCard card(d.id, static_cast<int>(w), static_cast<int>(h));
  std::vector<std::uint8_t> frame(static_cast<std::size_t>(w * h * 3 / 2));
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate));
  auto next = Clock::now();
  for (std::uint64_t n = 0;; ++n) {
    std::this_thread::sleep_until(next);
    if (!screen_capture_access()) return;
    MediaTime pts{std::chrono::duration_cast<std::chrono::nanoseconds>(next.time_since_epoch()).count(),
                  1'000'000'000};
    auto image = card.next_frame(n, pts, true);
    if (!image) continue;
    auto* out = frame.data();
    for (int plane = 0; plane < 2; ++plane) {
      const auto row = static_cast<std::size_t>(plane == 0 ? w : image->plane_width(1) * 2);
      for (int y = 0; y < image->plane_height(plane); ++y, out += row)
        std::copy_n(image->plane(plane) + y * image->stride(plane), row, out);
    }
    image.reset();
    if (!send_all(fd, frame.data(), frame.size())) return;
    next += period;
    if (auto now = Clock::now(); next < now) next = now;
  }
}

void accept_loop(int listener) {
  // Named so that it is told from the host's own threads: it stands for the
  // Mac's window server, which the host does not own.
  pthread_setname_np(pthread_self(), "sim-screen");
  for (;;) {
    int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::thread([fd] {
      pthread_setname_np(pthread_self(), "sim-screen");
      serve(fd);
      ::close(fd);
    }).detach();
  }
}

}  // namespace

void serve_screen() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto dir = state_dir();
    if (!dir) return;
    const std::string path = (*dir / "screen.sock").string();
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) return;
    addr.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), addr.sun_path);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return;
    }
    std::thread(accept_loop, fd).detach();
  });
}

}  // namespace platform::sim
