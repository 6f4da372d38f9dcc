/*
 * Implements a data channel on top of an SCTP transport that it holds through a weak pointer.
 * Incoming messages enter through deliver and wait in pending_ until a message handler exists.
 * flush runs on the strand, hands those messages out in order, and after closed_by_transport runs
 * the close handler once. Sends turn text and binary into their payload protocol identifiers and
 * pass them to the transport while the channel is neither closed nor reset locally.
 */
#include "data_channel_impl.hpp"

#include "base/thread_safety.hpp"
#include "sctp_transport.hpp"

namespace rtc::detail {

// RFC 8831 section 8: payload protocol identifiers.
constexpr uint32_t kPpidString = 51, kPpidBinary = 53, kPpidStringEmpty = 56, kPpidBinaryEmpty = 57;

DataChannelImpl::DataChannelImpl(std::weak_ptr<SctpTransport> transport,
                                 std::function<void(std::function<void()>)> post, uint16_t sid, std::string label,
                                 std::string protocol, bool ordered, std::optional<uint16_t> max_retransmits)
    : transport_(std::move(transport)),
      post_(std::move(post)),
      sid_(sid),
      label_(std::move(label)),
      protocol_(std::move(protocol)),
      ordered_(ordered),
      max_retransmits_(max_retransmits) {}

bool DataChannelImpl::is_open() const {
  base::MutexLock lock(mutex_);
  return open_ && !closed_;
}

void DataChannelImpl::on_message(std::function<void(DataChannelMessage)> handler) {
  {
    base::MutexLock lock(mutex_);
    on_message_ = std::move(handler);
  }
  // Posting flush to the strand delivers, in order, any messages that arrived before this handler
  // was set, and keeps the handler off the caller's thread.
  post_([self = shared_from_this()] { self->flush(); });
}

void DataChannelImpl::on_close(std::function<void()> handler) {
  {
    base::MutexLock lock(mutex_);
    on_close_ = std::move(handler);
  }
  // If the channel has already closed, the posted flush runs the new close handler at that point.
  post_([self = shared_from_this()] { self->flush(); });
}

void DataChannelImpl::deliver(DataChannelMessage message) {
  {
    base::MutexLock lock(mutex_);
    if (closed_) return;
    pending_.push_back(std::move(message));
  }
  flush();
}

void DataChannelImpl::flush() {
  while (true) {
    std::function<void(DataChannelMessage)> handler;
    DataChannelMessage message;
    {
      base::MutexLock lock(mutex_);
      if (!on_message_ || pending_.empty()) break;
      handler = on_message_;
      message = std::move(pending_.front());
      pending_.pop_front();
    }
    // The handler runs with the mutex released, so it may call this channel's own locking methods,
    // such as send or close.
    handler(std::move(message));
  }
  std::function<void()> on_close;
  {
    base::MutexLock lock(mutex_);
    // close_delivered_ makes the close handler run at most once, even when flush runs again after
    // the close.
    if (!closed_ || close_delivered_ || !on_close_) return;
    close_delivered_ = true;
    on_close = on_close_;
  }
  on_close();
}

void DataChannelImpl::set_open() {
  base::MutexLock lock(mutex_);
  open_ = true;
}

void DataChannelImpl::closed_by_transport() {
  {
    base::MutexLock lock(mutex_);
    if (closed_) return;
    closed_ = true;
    // Undelivered messages are discarded, so the close handler is the last thing handed out.
    pending_.clear();
  }
  flush();
}

Result<> DataChannelImpl::send(std::string_view text) {
  return send_raw(kPpidString, kPpidStringEmpty, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

Result<> DataChannelImpl::send_binary(std::span<const uint8_t> data) {
  return send_raw(kPpidBinary, kPpidBinaryEmpty, data);
}

Result<> DataChannelImpl::send_raw(uint32_t ppid, uint32_t empty_ppid, std::span<const uint8_t> data) {
  {
    base::MutexLock lock(mutex_);
    if (closed_ || reset_sent_) return fail("data channel \"" + label_ + "\" is closed");
  }
  auto transport = transport_.lock();
  // Once the transport has been destroyed, for example after the peer connection ends, sends fail
  // the same way as on a closed channel.
  if (!transport) return fail("data channel \"" + label_ + "\" is closed");
  // RFC 8831 section 6.6: an empty message goes out as one byte with its own PPID.
  static const uint8_t kZero = 0;
  if (data.empty()) return transport->send_message(sid_, empty_ppid, {&kZero, 1}, ordered_, max_retransmits_);
  return transport->send_message(sid_, ppid, data, ordered_, max_retransmits_);
}

void DataChannelImpl::close() {
  {
    base::MutexLock lock(mutex_);
    if (closed_ || reset_sent_) return;
    // reset_sent_ is set before the reset, so a second close or any later send stops at the check
    // above. The transport is called outside the lock.
    reset_sent_ = true;
  }
  if (auto transport = transport_.lock()) transport->reset_stream(sid_);
}

}  // namespace rtc::detail
