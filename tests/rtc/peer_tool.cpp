// Our side of the interop tests: one peer connection driven over stdin and
// stdout with JSON lines, so that a script running another WebRTC peer
// (aiortc, Chromium) can negotiate with it and watch what happens.
//
// stdin:  {"sdp": offer}  then commands {"cmd":"send","label":L,"data":D}, {"cmd":"close"}
// stdout: {"event":"answer","sdp":...,"video_pt":N}, {"event":"state","state":S},
//         {"event":"channel",...}, {"event":"message",...}, {"event":"keyframe",...},
//         {"event":"video_done","frames":N,"packets":N}
// Every message received on a channel is echoed back on it as "echo:" + text.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "h264_stream.hpp"
#include "rtc/h264_payloader.hpp"
#include "rtc/log.hpp"
#include "rtc/peer_connection.hpp"

namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

// Keeps each JSON line whole, since emit is called from the io threads, the video thread and main.
// endl flushes every line so the driving script sees it at once.
std::mutex out_mutex;
void emit(const json::object& o) {
  std::lock_guard lock(out_mutex);
  std::cout << json::serialize(o) << std::endl;
}

// Defaults: listen on any address with a kernel-picked port, H.264, no audio, and 4 seconds of
// video at 30 fps.
struct Options {
  std::vector<rtc::IceServer> ice;
  std::string listen = "0.0.0.0:0";
  std::string h264;
  std::string codec = "h264";
  bool audio = false;
  int fps = 30;
  int seconds = 4;
};

// Turns connection, gathering, channel and keyframe events into JSON lines. Under m it keeps the
// gathered and connected flags and the channels by label, for main and the video thread.
struct Handler : rtc::EventHandler {
  std::mutex m;
  std::condition_variable cv;
  bool gathered = false, connected = false;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> channels;

  // The state is emitted before m is taken, so a slow stdout does not hold up the waiters.
  // connected only ever latches to true.
  void on_connection_state(rtc::PeerConnectionState s) override {
    emit({{"event", "state"}, {"state", std::string(rtc::to_string(s))}});
    std::lock_guard lock(m);
    if (s == rtc::PeerConnectionState::Connected) connected = true;
    cv.notify_all();
  }
  void on_gathering_state(rtc::GatheringState s) override {
    std::lock_guard lock(m);
    if (s == rtc::GatheringState::Complete) gathered = true;
    cv.notify_all();
  }
  void on_data_channel(std::shared_ptr<rtc::DataChannel> ch) override {
    json::object o{{"event", "channel"}, {"label", ch->label()}, {"ordered", ch->ordered()}};
    // max_retransmits is JSON null when the channel has none.
    o["max_retransmits"] = ch->max_retransmits() ? json::value(*ch->max_retransmits()) : json::value(nullptr);
    emit(o);
    // The callback holds the channel weakly, since a strong capture stored in the channel would
    // keep the channel alive through its own callback. Once the channel is gone, messages are
    // still reported but no longer echoed.
    std::weak_ptr<rtc::DataChannel> weak = ch;
    ch->on_message([weak, label = ch->label()](rtc::DataChannelMessage msg) {
      // Binary messages are shown in hex and echoed as binary.
      std::string shown = msg.data;
      if (msg.binary) {
        static const char hex[] = "0123456789abcdef";
        shown.clear();
        // Each byte becomes two lowercase hex digits, high nibble first: byte 0x3a shows as "3a".
        for (unsigned char c : msg.data) shown += {hex[c >> 4], hex[c & 15]};
      }
      emit({{"event", "message"}, {"label", label}, {"data", shown}, {"binary", msg.binary}});
      auto c = weak.lock();
      if (!c) return;
      // The echo adds "echo:" to the raw data, so a binary message comes back as binary with those
      // five bytes in front.
      std::string echo = "echo:" + msg.data;
      auto r =
          msg.binary ? c->send_binary({reinterpret_cast<const uint8_t*>(echo.data()), echo.size()}) : c->send(echo);
      if (!r) emit({{"event", "error"}, {"text", r.error().message}});
    });
    ch->on_close([label = ch->label()] { emit({{"event", "channel_closed"}, {"label", label}}); });
    std::lock_guard lock(m);
    // A later channel with the same label replaces the earlier one in the map.
    channels[ch->label()] = ch;
  }
  void on_keyframe_request(uint32_t ssrc, rtc::KeyframeRequest kind) override {
    emit({{"event", "keyframe"}, {"ssrc", ssrc}, {"kind", kind == rtc::KeyframeRequest::Pli ? "pli" : "fir"}});
  }
};

// The frames go to the track whole, as the host hands them; a twin
// payloader only counts the packets the track makes of them.
void send_video(std::shared_ptr<rtc::LocalTrack> track, const Options& opt) {
  auto units = rtc_test::read_access_units(opt.h264);
  rtc::H264Payloader counter(1200);
  uint32_t ts = 0;
  size_t frames = 0, packets = 0;
  auto next = std::chrono::steady_clock::now();
  auto end = next + std::chrono::seconds(opt.seconds);
  for (size_t i = 0; !units.empty() && std::chrono::steady_clock::now() < end; ++i, ++frames) {
    // The units are repeated from the start when the file runs out before the time is up.
    const auto& unit = units[i % units.size()];
    // A unit counts as a keyframe when the NAL type in its fifth byte is 7 (a sequence parameter
    // set), which assumes a four-byte start code before it.
    if (auto r = track->write_frame({unit, ts, (unit.size() > 4 && (unit[4] & 0x1f) == 7)}); !r) {
      emit({{"event", "error"}, {"text", r.error().message}});
      return;
    }
    // The twin payloader splits the same unit at 1200 bytes only to count packets. It sends
    // nothing.
    if (auto payloads = counter.payload(unit)) packets += payloads->size();
    // The timestamps follow the 90 kHz clock. At 30 fps each frame adds 3000 ticks and moves the
    // deadline by 33333 µs.
    ts += 90000 / opt.fps;
    // Sleeping until an absolute deadline keeps a slow write from adding drift to every later
    // frame.
    next += std::chrono::microseconds(1000000 / opt.fps);
    std::this_thread::sleep_until(next);
  }
  emit({{"event", "video_done"}, {"frames", frames}, {"packets", packets}});
}

}  // namespace

// A flag that takes a value reads the next argument, or an empty string when none is left.
// --username and --credential fill in the most recent --ice.
int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--ice") {
      opt.ice.push_back({{value()}, "", ""});
    } else if (a == "--username") {
      opt.ice.back().username = value();
    } else if (a == "--credential") {
      opt.ice.back().credential = value();
    } else if (a == "--listen") {
      opt.listen = value();
    } else if (a == "--h264") {
      opt.h264 = value();
    } else if (a == "--vp8") {
      opt.codec = "vp8";
    } else if (a == "--audio") {
      opt.audio = true;
    } else if (a == "--seconds") {
      opt.seconds = std::stoi(value());
    }
  }
  if (std::getenv("RTC_DEBUG")) {
    rtc::set_log_handler([](rtc::LogLevel, std::string_view target, std::string_view msg) {
      std::cerr << target << ": " << msg << std::endl;
    });
  }

  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  // Two threads run the io_context, and the work guard keeps run() from returning while no work is
  // queued.
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });

  std::string line;
  if (!std::getline(std::cin, line)) return 2;
  // The first stdin line must be the offer. If it is not JSON with an sdp string, json::parse or
  // at() throws.
  std::string offer(json::parse(line).at("sdp").as_string());

  rtc::CodecTable codecs;
  if (opt.codec == "h264") {
    (void)codecs.register_codec({"video/H264",
                                 102,
                                 90000,
                                 0,
                                 "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                                 {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}});
  } else {
    (void)codecs.register_codec({"video/VP8", 96, 90000, 0, "", {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}});
  }
  if (opt.audio) (void)codecs.register_codec({"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1", {}});
  (void)codecs.register_default_features();

  auto handler = std::make_shared<Handler>();
  // Reports the error, then stops and joins the io threads before returning the exit code.
  // Destroying a joinable std::thread would terminate the process.
  auto fail = [&](const rtc::Error& e) {
    emit({{"event", "error"}, {"text", e.message}});
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return 1;
  };
  auto pc = rtc::PeerConnection::create({opt.ice, opt.listen}, codecs, handler, io.get_executor());
  if (!pc) return fail(pc.error());
  uint32_t ssrc = 0x12345678;
  // The fifth field takes the SSRC's top 16 bits, 0x1234 here.
  auto video = (*pc)->add_track({"video", "screen", "velorin", ssrc, uint16_t(ssrc >> 16)});
  if (!video) return fail(video.error());
  std::shared_ptr<rtc::RtpSender> audio;
  if (opt.audio) {
    // XOR with a non-zero constant gives the audio track an SSRC different from the video one.
    auto a = (*pc)->add_track({"audio", "sound", "velorin", ssrc ^ 0x0A0D10A0});
    if (!a) return fail(a.error());
    audio = *a;
  }
  if (auto r = (*pc)->set_remote_description({rtc::SessionDescription::Type::Offer, offer}); !r) return fail(r.error());
  auto answer = (*pc)->create_answer();
  if (!answer) return fail(answer.error());
  if (auto r = (*pc)->set_local_description(*answer); !r) return fail(r.error());
  {
    std::unique_lock lock(handler->m);
    // Waits at most 3 s for gathering to complete. After a timeout the answer is emitted anyway.
    handler->cv.wait_for(lock, 3s, [&] { return handler->gathered; });
  }
  auto local = (*pc)->local_description();
  auto params = (*video)->parameters();
  // -1 marks a video track with no negotiated codec. The video thread then sends nothing.
  int pt = params.codecs.empty() ? -1 : params.codecs.front().payload_type;
  json::object answer_event{{"event", "answer"}, {"sdp", local ? local->sdp : ""}, {"video_pt", pt}};
  if (audio) {
    auto ap = audio->parameters();
    answer_event["audio_pt"] = ap.codecs.empty() ? -1 : int(ap.codecs.front().payload_type);
  }
  emit(answer_event);

  // Waits up to 30 s for the connection, and sends video only when an H.264 file was given.
  std::thread video_thread([&] {
    std::unique_lock lock(handler->m);
    if (!handler->cv.wait_for(lock, 30s, [&] { return handler->connected; })) return;
    lock.unlock();
    if (!opt.h264.empty() && pt >= 0) send_video((*video)->track(), opt);
  });

  while (std::getline(std::cin, line)) {
    auto cmd = json::parse(line).as_object();
    std::string what(cmd.at("cmd").as_string());
    if (what == "close") break;
    if (what == "send") {
      std::shared_ptr<rtc::DataChannel> ch;
      {
        std::lock_guard lock(handler->m);
        // operator[] inserts a null entry for an unknown label, which is then reported as "no such
        // channel".
        ch = handler->channels[std::string(cmd.at("label").as_string())];
      }
      auto r = ch ? ch->send(std::string(cmd.at("data").as_string())) : rtc::fail("no such channel");
      if (!r) emit({{"event", "error"}, {"text", r.error().message}});
    }
  }
  {
    std::lock_guard lock(handler->m);
    // Setting connected without a connection releases a video thread that is still waiting, so the
    // join below does not wait out the 30 s.
    handler->connected = true;  // lets a waiting video thread go
    handler->cv.notify_all();
  }
  video_thread.join();
  (*pc)->close();
  // The connection is closed and dropped while the guard still holds. run_for then gives queued
  // callbacks 200 ms before the threads are stopped and joined.
  pc->reset();
  guard.reset();
  io.run_for(200ms);
  io.stop();
  for (auto& t : threads) t.join();
  emit({{"event", "exit"}});
  return 0;
}
