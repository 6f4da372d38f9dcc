#include "udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace rtc::detail {
namespace {

// Linux takes at most 64 segments per send (UDP_MAX_SEGMENTS) and one IP
// datagram's worth of payload.
constexpr size_t kMaxSegments = 64, kMaxGsoBytes = 65000;
constexpr size_t kMaxMessages = 64;  // per sendmmsg call

}  // namespace

UdpBatchSender::UdpBatchSender(int fd, const sockaddr_storage& to, socklen_t to_len)
    : fd_(fd), to_(to), to_len_(to_len) {}

UdpBatchSender::~UdpBatchSender() {
  if (fd_ >= 0) ::close(fd_);
}

size_t UdpBatchSender::send(std::span<const std::span<const uint8_t>> d) {
  // Group: equal sizes, then at most one shorter datagram to close the run
  // (the kernel's rule for one segmented send).
  auto& groups = groups_;
  groups.clear();
  const bool gso = segmentation_;
  for (size_t i = 0; i < d.size();) {
    size_t seg = d[i].size(), n = 1, bytes = seg;
    if (gso) {
      while (i + n < d.size() && n < kMaxSegments && d[i + n].size() == seg && bytes + seg <= kMaxGsoBytes) {
        bytes += seg;
        ++n;
      }
      if (i + n < d.size() && n < kMaxSegments && d[i + n].size() < seg && bytes + d[i + n].size() <= kMaxGsoBytes) ++n;
    }
    groups.push_back({i, n, n > 1 ? seg : 0});
    i += n;
  }

  auto& iov = iov_;
  iov.resize(d.size());
  for (size_t i = 0; i < d.size(); ++i) iov[i] = {const_cast<uint8_t*>(d[i].data()), d[i].size()};
  constexpr size_t kControl = CMSG_SPACE(sizeof(uint16_t));
  auto& msgs = msgs_;
  msgs.resize(groups.size());
  auto& control = control_;
  control.assign(groups.size() * kControl, 0);
  for (size_t g = 0; g < groups.size(); ++g) {
    msghdr& h = msgs[g].msg_hdr;
    h = {};
    h.msg_name = &to_;
    h.msg_namelen = to_len_;
    h.msg_iov = &iov[groups[g].first];
    h.msg_iovlen = groups[g].count;
    if (groups[g].segment) {
      h.msg_control = &control[g * kControl];
      h.msg_controllen = kControl;
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t size = uint16_t(groups[g].segment);
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
  }

  size_t taken = 0;
  for (size_t g = 0; g < groups.size();) {
    size_t n = std::min(kMaxMessages, groups.size() - g);
    int sent = ::sendmmsg(fd_, &msgs[g], unsigned(n), MSG_DONTWAIT);
    if (sent > 0) {
      for (int k = 0; k < sent; ++k) taken += groups[g + size_t(k)].count;
      g += size_t(sent);
      continue;
    }
    if (errno == EINTR) continue;
    if (groups[g].segment && (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
      // No segmentation on this kernel or route: from now on one datagram
      // per message, starting with the rest of this call.
      segmentation_ = false;
      std::vector<std::span<const uint8_t>> rest;
      for (size_t k = g; k < groups.size(); ++k)
        for (size_t i = 0; i < groups[k].count; ++i) rest.push_back(d[groups[k].first + i]);
      return taken + send(rest);
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) break;  // full: the rest is lost
    ++g;  // this message failed (unreachable, ...): lost; the next may pass
  }
  return taken;
}

}  // namespace rtc::detail
