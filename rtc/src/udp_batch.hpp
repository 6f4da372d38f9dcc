#pragma once
// Several datagrams to one address in as few system calls as the kernel
// allows: runs of equal-sized datagrams become one UDP segmentation offload
// send (UDP_SEGMENT, Linux 4.18+), and all of it goes in one sendmmsg call.
// Where the kernel refuses segmentation, every datagram is its own message
// of the same sendmmsg call.
//
// Threads: send() is called by one thread at a time (the caller serialises);
// the object owns its file descriptor.
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace rtc::detail {

class UdpBatchSender {
 public:
  // Takes ownership of `fd` (a UDP socket, non-blocking or not).
  UdpBatchSender(int fd, const sockaddr_storage& to, socklen_t to_len);
  ~UdpBatchSender();
  UdpBatchSender(const UdpBatchSender&) = delete;
  UdpBatchSender& operator=(const UdpBatchSender&) = delete;

  // Sends in order; returns how many datagrams the kernel took. Those it
  // did not take (full buffer, unreachable) are lost, as on the wire.
  size_t send(std::span<const std::span<const uint8_t>> datagrams);

  bool segmentation() const { return segmentation_; }
  void disable_segmentation() { segmentation_ = false; }

 private:
  int fd_;
  sockaddr_storage to_;
  socklen_t to_len_;
  std::atomic<bool> segmentation_{true};
  // Scratch for one call, kept so that a call allocates nothing once warm.
  struct Group {
    size_t first, count, segment;  // segment 0: a plain datagram
  };
  std::vector<Group> groups_;
  std::vector<iovec> iov_;
  std::vector<mmsghdr> msgs_;
  std::vector<char> control_;
};

}  // namespace rtc::detail
