#pragma once
// A viewer stand-in for the benchmarks and tests that need a real connected peer
// connection: it offers what the browser page offers (H.264 video to receive,
// data channels "ctl" ordered and "mv" unordered without retransmissions) and
// connects to the host's rtc::PeerConnection over 127.0.0.1 alone.
//
// It is built from the rtc layer's inner pieces (DTLS client, SRTP, SCTP) on
// a libnice agent of its own in the controlling role, with its own GLib
// thread and its own Asio thread, so that nothing it does runs on the host's
// threads. Received RTP is counted and authenticated (SRTP unprotect) on its
// GLib thread.
//
// `address` is the one local address the stand-in gathers on (127.0.0.1 by
// default; a namespace's interface address when the host gathers there).
//
// Use: LoopbackPeer peer; host.set_remote_description(peer.offer());
// ... peer.set_answer(host answer); peer.wait_connected(); then
// peer.open_channel(...) or watch peer.rtp_packets.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "certificate.hpp"
#include "dtls_transport.hpp"
#include "nice_library.hpp"
#include "sctp_transport.hpp"
#include "sdp.hpp"
#include "srtp_session.hpp"

namespace rtc::testing {

// On each thread: the steady-clock time (ns) at which this peer's last UDP
// send on that thread returned. On loopback the kernel has queued the
// datagram on the receiving socket by then.
inline thread_local std::int64_t last_datagram_sent_ns = 0;

class LoopbackPeer {
 public:
  explicit LoopbackPeer(const char* address = "127.0.0.1") {
    if (auto loaded = detail::load_nice_library(); !loaded) {
      std::fprintf(stderr, "LoopbackPeer: %s\n", loaded.error().message.c_str());
      std::abort();
    }
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    agent_ = nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    g_object_set(agent_, "controlling-mode", TRUE, "ice-tcp", FALSE, "ice-udp", TRUE, "upnp", FALSE, nullptr);
    NiceAddress loopback;
    nice_address_init(&loopback);
    nice_address_set_from_string(&loopback, address);
    nice_agent_add_local_address(agent_, &loopback);
    stream_ = nice_agent_add_stream(agent_, 1);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(&LoopbackPeer::state_cb), this);
    g_signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(&LoopbackPeer::gathered_cb), this);
    nice_agent_attach_recv(agent_, stream_, 1, context_, &LoopbackPeer::recv_cb, this);
    nice_agent_gather_candidates(agent_, stream_);
    glib_thread_ = std::thread([this] { g_main_loop_run(loop_); });
    io_thread_ = std::thread([this] { io_.run(); });
  }

  ~LoopbackPeer() {
    // Closed on the Asio thread, which makes the transports and feeds them.
    std::promise<void> closed;
    boost::asio::post(io_, [&] {
      if (sctp_) sctp_->close();
      if (dtls_) dtls_->close();
      closed.set_value();
    });
    closed.get_future().wait();
    // Detach from the agent on its own thread, then stop that thread.
    run_on_glib([this] {
      nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
      g_signal_handlers_disconnect_by_data(agent_, this);
    });
    g_main_loop_quit(loop_);
    glib_thread_.join();
    guard_.reset();
    io_.stop();
    io_thread_.join();
    nice_agent_remove_stream(agent_, stream_);
    g_object_unref(agent_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  // The offer, once candidates are gathered (at most 5 s).
  std::string offer() {
    {
      std::unique_lock lock(m_);
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return gathered_; });
    }
    gchar *ufrag = nullptr, *pwd = nullptr;
    nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    std::string fp = (*rtc::detail::process_certificate())->fingerprint;
    std::string transport = std::string("a=ice-ufrag:") + ufrag + "\r\na=ice-pwd:" + pwd +
                            "\r\na=fingerprint:sha-256 " + fp + "\r\na=setup:actpass\r\n";
    g_free(ufrag);
    g_free(pwd);
    std::string candidates;
    GSList* list = nice_agent_get_local_candidates(agent_, stream_, 1);
    for (GSList* i = list; i; i = i->next) {
      gchar* line = nice_agent_generate_local_candidate_sdp(agent_, static_cast<NiceCandidate*>(i->data));
      candidates += std::string(line) + "\r\n";
      g_free(line);
    }
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(detail::nice_library().nice_candidate_free));
    return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 102\r\nc=IN IP4 0.0.0.0\r\n" +
           candidates + transport +
           "a=mid:0\r\na=recvonly\r\na=rtcp-mux\r\na=rtcp-rsize\r\na=rtpmap:102 H264/90000\r\n"
           "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
           "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n" +
           transport + "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
  }

  // Takes the host's answer: ICE checks start, then the DTLS handshake (we
  // are the client against an actpass offer's passive answer).
  bool set_answer(const std::string& sdp) {
    auto parsed = rtc::sdp::parse(sdp);
    if (!parsed || parsed->media.empty()) return false;
    const auto& m = parsed->media.front();
    rtc::detail::DtlsTransport::Callbacks cb;
    cb.send = [this](std::span<const uint8_t> d) {
      nice_agent_send(agent_, stream_, 1, guint(d.size()), reinterpret_cast<const gchar*>(d.data()));
      last_datagram_sent_ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
    };
    cb.on_connected = [this] { on_dtls_connected(); };
    cb.on_failed = [this](const std::string& why) {
      std::lock_guard lock(m_);
      failure_ = why;
      cv_.notify_all();
    };
    cb.on_application_data = [this](std::span<const uint8_t> d) {
      if (sctp_) sctp_->handle_packet(d);
    };
    auto dtls = rtc::detail::DtlsTransport::create(rtc::detail::DtlsTransport::Role::Client, m.fingerprint, cb);
    if (!dtls) return false;
    dtls_ = std::move(*dtls);
    run_on_glib([&] {
      nice_agent_set_remote_credentials(agent_, stream_, m.ice_ufrag.c_str(), m.ice_pwd.c_str());
      GSList* list = nullptr;
      for (const auto& c : m.candidates)
        if (NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent_, stream_, ("a=" + c).c_str()))
          list = g_slist_append(list, nc);
      nice_agent_set_remote_candidates(agent_, stream_, 1, list);
      g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(detail::nice_library().nice_candidate_free));
    });
    return true;
  }

  // DTLS up, SRTP keys in place and the SCTP association started.
  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return connected_ || !failure_.empty(); }) && connected_;
  }
  std::string failure() {
    std::lock_guard lock(m_);
    return failure_;
  }

  // Opens a channel from this side, as the browser does, and waits (at most
  // 5 s) for the host's acknowledgement.
  std::shared_ptr<rtc::DataChannel> open_channel(const std::string& label, bool ordered,
                                                 std::optional<uint16_t> max_retransmits) {
    std::shared_ptr<rtc::DataChannel> ch;
    for (int i = 0; i < 500 && !ch; ++i) {  // the association may still be coming up
      if (auto r = sctp_->open_channel(label, ordered, max_retransmits))
        ch = *r;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int i = 0; ch && i < 500 && !ch->is_open(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ch && ch->is_open() ? ch : nullptr;
  }

  // A receive buffer large enough for the largest key frame, so that a burst
  // is not lost in the kernel before this peer's thread reads it.
  void enlarge_receive_buffer(int bytes) {
    run_on_glib([&] {
      if (GSocket* s = nice_agent_get_selected_socket(agent_, stream_, 1)) {
        int fd = g_socket_get_fd(s);
        // Past the system's limit only as root; otherwise up to that limit.
        if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) != 0)
          setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
        g_object_unref(s);
      }
    });
  }

  // RTP received from the host, and how many of them passed SRTP
  // authentication.
  std::atomic<std::uint64_t> rtp_packets{0}, rtp_authentic{0}, rtp_bytes{0};
  // RTP packets with the marker bit: the last packet of each video frame.
  std::atomic<std::uint64_t> rtp_frames{0};

 private:
  static void state_cb(NiceAgent*, guint, guint, guint state, gpointer self) {
    auto* p = static_cast<LoopbackPeer*>(self);
    if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) && !p->ice_up_) {
      p->ice_up_ = true;
      boost::asio::post(p->io_, [p] {
        p->dtls_->start();
        p->arm_dtls_timer();
      });
    } else if (state == NICE_COMPONENT_STATE_FAILED) {
      std::lock_guard lock(p->m_);
      p->failure_ = "ICE failed";
      p->cv_.notify_all();
    }
  }
  static void gathered_cb(NiceAgent*, guint, gpointer self) {
    auto* p = static_cast<LoopbackPeer*>(self);
    std::lock_guard lock(p->m_);
    p->gathered_ = true;
    p->cv_.notify_all();
  }
  static void recv_cb(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self) {
    auto* p = static_cast<LoopbackPeer*>(self);
    const auto* d = reinterpret_cast<const uint8_t*>(buf);
    if (len == 0) return;
    if (d[0] >= 20 && d[0] <= 63) {  // DTLS (RFC 7983)
      boost::asio::post(p->io_, [p, data = std::vector<uint8_t>(d, d + len)] {
        p->dtls_->handle_datagram(data);
        p->arm_dtls_timer();
      });
    } else if (d[0] >= 128 && d[0] <= 191 && len >= 12 && !(d[1] >= 192 && d[1] <= 223)) {  // RTP, not RTCP
      p->rtp_packets.fetch_add(1, std::memory_order_relaxed);
      p->rtp_bytes.fetch_add(len, std::memory_order_relaxed);
      if (d[1] & 0x80) p->rtp_frames.fetch_add(1, std::memory_order_relaxed);
      if (auto* srtp = p->srtp_in_.load(std::memory_order_acquire)) {
        std::memcpy(p->rx_buffer_.data(), d, std::min<size_t>(len, p->rx_buffer_.size()));
        if (srtp->unprotect_rtp(p->rx_buffer_.data(), std::min<size_t>(len, p->rx_buffer_.size())))
          p->rtp_authentic.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  void on_dtls_connected() {  // on the Asio thread, inside handle_datagram
    auto keys = dtls_->srtp_keys();
    if (auto in = rtc::detail::SrtpSession::create(keys->profile, keys->remote,
                                                   rtc::detail::SrtpSession::Direction::Inbound)) {
      srtp_owner_ = std::move(*in);
      srtp_in_.store(srtp_owner_.get(), std::memory_order_release);
    }
    rtc::detail::SctpTransport::Callbacks scb;
    scb.send = [this](std::span<const uint8_t> d) { (void)dtls_->send_application(d); };
    scb.post = [this](std::function<void()> f) { boost::asio::post(io_, std::move(f)); };
    scb.on_channel = [](std::shared_ptr<rtc::DataChannel>) {};
    auto sctp = rtc::detail::SctpTransport::create(5000, 5000, true, 262144, std::move(scb));
    std::lock_guard lock(m_);
    if (sctp) sctp_ = std::move(*sctp);
    connected_ = sctp.has_value();
    if (!sctp) failure_ = sctp.error().message;
    cv_.notify_all();
  }

  void arm_dtls_timer() {
    auto t = dtls_->timeout();
    if (!t) return;
    dtls_timer_.expires_after(*t);
    dtls_timer_.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      dtls_->handle_timeout();
      arm_dtls_timer();
    });
  }

  // The call travels through our own locked queue rather than as the
  // source's data, so that the hand-over is visible to thread checkers that
  // cannot see into GLib.
  struct GlibJob {
    const std::function<void()>* fn;
    bool done = false;
  };
  void run_on_glib(const std::function<void()>& fn) {
    GlibJob job{&fn};
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back(&job);
    }
    g_main_context_invoke(
        context_,
        [](gpointer self) -> gboolean {
          static_cast<LoopbackPeer*>(self)->run_glib_jobs();
          return G_SOURCE_REMOVE;
        },
        this);
    std::unique_lock lock(jobs_mutex_);
    jobs_cv_.wait(lock, [&] { return job.done; });
  }
  void run_glib_jobs() {
    for (;;) {
      GlibJob* job;
      {
        std::lock_guard lock(jobs_mutex_);
        if (jobs_.empty()) return;
        job = jobs_.front();
        jobs_.pop_front();
      }
      (*job->fn)();
      std::lock_guard lock(jobs_mutex_);
      job->done = true;
      jobs_cv_.notify_all();
    }
  }

  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<GlibJob*> jobs_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  NiceAgent* agent_ = nullptr;
  guint stream_ = 0;
  bool ice_up_ = false;  // GLib thread
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  boost::asio::steady_timer dtls_timer_{io_};
  std::unique_ptr<rtc::detail::DtlsTransport> dtls_;
  std::shared_ptr<rtc::detail::SctpTransport> sctp_;
  std::unique_ptr<rtc::detail::SrtpSession> srtp_owner_;
  std::atomic<rtc::detail::SrtpSession*> srtp_in_{nullptr};
  std::array<uint8_t, 2048> rx_buffer_{};  // GLib thread
  std::mutex m_;
  std::condition_variable cv_;
  bool gathered_ = false, connected_ = false;
  std::string failure_;
  std::thread glib_thread_, io_thread_;
};

}  // namespace rtc::testing
