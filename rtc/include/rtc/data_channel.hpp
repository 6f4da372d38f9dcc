#pragma once
// A data channel opened by the remote peer (RFC 8831/8832).
//
// Ownership: the peer connection hands out shared handles; a handle may
// outlive its peer connection, after which sends fail. Handlers run on the
// peer connection's strand (see peer_connection.hpp), one at a time, never
// concurrently with each other, and must not block.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rtc/error.hpp"

namespace rtc {

struct DataChannelMessage {
  bool binary = false;
  std::string data;  // the bytes as received; UTF-8 text when !binary
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual std::string protocol() const = 0;
  virtual uint16_t stream_id() const = 0;
  virtual bool ordered() const = 0;
  // Retransmission limit of a partially reliable channel; none when reliable.
  virtual std::optional<uint16_t> max_retransmits() const = 0;
  virtual bool is_open() const = 0;

  // Messages that arrive before a handler is set are kept and delivered, in
  // order, as soon as one is set. After the close handler has run no message
  // handler runs again.
  virtual void on_message(std::function<void(DataChannelMessage)> handler) = 0;
  // Runs once when the channel closes (stream reset by either side, or the
  // peer connection ending). Runs at once (posted) if already closed.
  virtual void on_close(std::function<void()> handler) = 0;

  // Thread-safe; never blocks on the network. Fails when the channel is
  // closed or the message is larger than the peer accepts.
  virtual Result<> send(std::string_view text) = 0;
  virtual Result<> send_binary(std::span<const uint8_t> data) = 0;

  // Resets the outgoing stream (RFC 8831 section 6.7); idempotent.
  virtual void close() = 0;
};

}  // namespace rtc
