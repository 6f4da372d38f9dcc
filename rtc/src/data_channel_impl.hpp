/*
 * Declares the concrete data channel. Its label, protocol, stream id and reliability settings are
 * fixed at construction, and every field that changes is guarded by mutex_. The SCTP side calls
 * deliver, set_open and closed_by_transport, while the public methods may come from any thread.
 * post_ runs work on the peer connection's strand, and the shared_from_this captures keep the
 * channel alive until that work has run.
 */
#pragma once
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/thread_safety.hpp"
#include "rtc/data_channel.hpp"

namespace rtc::detail {

class SctpTransport;

class DataChannelImpl : public DataChannel, public std::enable_shared_from_this<DataChannelImpl> {
 public:
  DataChannelImpl(std::weak_ptr<SctpTransport> transport, std::function<void(std::function<void()>)> post, uint16_t sid,
                  std::string label, std::string protocol, bool ordered, std::optional<uint16_t> max_retransmits);

  std::string label() const override { return label_; }
  std::string protocol() const override { return protocol_; }
  uint16_t stream_id() const override { return sid_; }
  bool ordered() const override { return ordered_; }
  std::optional<uint16_t> max_retransmits() const override { return max_retransmits_; }
  bool is_open() const override;
  void on_message(std::function<void(DataChannelMessage)> handler) override;
  void on_close(std::function<void()> handler) override;
  Result<> send(std::string_view text) override;
  Result<> send_binary(std::span<const uint8_t> data) override;
  void close() override;

  // On the strand.
  void deliver(DataChannelMessage message);
  void set_open();
  void closed_by_transport();

 private:
  Result<> send_raw(uint32_t ppid, uint32_t empty_ppid, std::span<const uint8_t> data);
  void flush();  // on the strand

  // Held weakly, so the channel never keeps the transport alive, and a handle that outlives the
  // transport fails its sends.
  std::weak_ptr<SctpTransport> transport_;
  std::function<void(std::function<void()>)> post_;
  const uint16_t sid_;
  const std::string label_, protocol_;
  const bool ordered_;
  const std::optional<uint16_t> max_retransmits_;
  mutable base::Mutex mutex_;
  // A local close sets reset_sent_, and closed_ is set once the transport reports the close;
  // sending stops on either flag.
  bool open_ GUARDED_BY(mutex_) = false, closed_ GUARDED_BY(mutex_) = false,
             close_delivered_ GUARDED_BY(mutex_) = false, reset_sent_ GUARDED_BY(mutex_) = false;
  std::deque<DataChannelMessage> pending_ GUARDED_BY(mutex_);
  std::function<void(DataChannelMessage)> on_message_ GUARDED_BY(mutex_);
  std::function<void()> on_close_ GUARDED_BY(mutex_);
};

}  // namespace rtc::detail
