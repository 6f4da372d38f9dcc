/*
 * Turns a viewer's SDP offer into a peer connection and an answer. The codec and audio are chosen
 * by searching the offer's text, and a codec table is built with fixed payload types. The peer
 * connection is then created and given the remote description on the blocking pool. Tracks are
 * added with SSRCs and first sequence numbers from the rtp helpers, and the answer is set locally.
 * Gathering events are read for up to kGatheringWait before the local SDP is returned together
 * with the media state, whose event queue the session keeps reading.
 */
#include "session/negotiation.hpp"

#include <algorithm>
#include <cctype>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "async/executors.hpp"
#include "session/rtp.hpp"
#include "util/log.hpp"

namespace velorin::session {
namespace {

const log::Target logger("velorin::session");

// ASCII-only, independent of locale: "h264/90000" in upper case becomes "H264/90000", and other
// bytes stay as they are.
std::string ascii_case(std::string_view s, bool upper) {
  std::string out(s);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Every video codec registered below gets generic NACK, NACK with PLI, and FIR feedback.
const std::vector<rtc::RtcpFeedback> kVideoFeedback = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}};

// The first negotiated codec's payload type, or the registered one.
std::uint8_t negotiated_payload_type(const rtc::RtpSender& sender, std::uint8_t registered) {
  auto params = sender.parameters();
  // The first codec in the sender's parameters wins over the registered number; the registered one
  // is used only when that list is empty.
  return params.codecs.empty() ? registered : params.codecs.front().payload_type;
}

Error stack_error(const rtc::Error& e) { return Error(e.message); }

}  // namespace

rtc::Configuration peer_configuration(const std::vector<wire::IceServer>& ice, std::uint16_t udp_port) {
  rtc::Configuration conf;
  for (const auto& s : ice) conf.ice_servers.push_back({s.urls, s.username, s.credential});
  conf.listen_address = fmt::format("0.0.0.0:{}", udp_port);
  return conf;
}

capture::VideoCodec choose_codec(std::string_view offer) {
  // A case-insensitive search anywhere in the offer: any "h264/90000" picks H.264, and everything
  // else, including offers with neither codec, gets VP8.
  return ascii_case(offer, true).find("H264/90000") != std::string::npos ? capture::VideoCodec::H264
                                                                        : capture::VideoCodec::Vp8;
}

bool choose_audio(std::string_view offer, bool native) {
  // Audio needs native capture, an "m=audio" line (matched case-sensitively) and "opus/48000" in
  // any case; with native off, audio is never chosen.
  return native && offer.find("m=audio") != std::string_view::npos &&
         ascii_case(offer, false).find("opus/48000") != std::string::npos;
}

rtc::Result<rtc::CodecTable> codec_table(capture::VideoCodec codec, bool audio) {
  rtc::CodecTable table;
  rtc::Result<> r;
  if (codec == capture::VideoCodec::H264) {
    // Payload types 102 here and 96 for VP8 are the fallbacks used after gathering, so they must
    // change together.
    r = table.register_codec({"video/H264", 102, 90000, 0,
                              "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
                              kVideoFeedback});
  } else {
    r = table.register_codec({"video/VP8", 96, 90000, 0, "", kVideoFeedback});
  }
  if (!r) return std::unexpected(r.error());
  if (audio) {
    // Opus as payload type 111 with 2 channels; 111 is also the audio fallback after gathering.
    r = table.register_codec({"audio/opus", 111, 48000, 2, "minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1", {}});
    if (!r) return std::unexpected(r.error());
  }
  if (r = table.register_default_features(); !r) return std::unexpected(r.error());
  return table;
}

asio::awaitable<Result<Negotiated>> negotiate(std::string offer, const app::AppHandle& state,
                                              const std::vector<wire::IceServer>& ice) {
  SessionMedia m;
  m.codec = choose_codec(offer);
  m.audio = choose_audio(offer, state->config.native);
  logger.info("кодек: {}, звук: {}", capture::to_string(m.codec), m.audio ? "Opus" : "нет");

  auto table = codec_table(m.codec, m.audio);
  if (!table) co_return fail(stack_error(table.error()));

  rtc::Configuration conf = peer_configuration(ice, state->config.udp_port);

  // The handler feeds events_tx, and m.events keeps the receiving end, read by the gathering wait
  // below and by the session afterwards.
  auto [events_tx, events_rx] = async::make_queue<SessionEvent>(0);
  m.events = std::move(events_rx);
  auto executor = co_await asio::this_coro::executor;
  auto handler = std::make_shared<PeerEventHandler>(std::move(events_tx), state->input, executor);

  // Creating resolves the ICE servers' names: not on a worker thread. The job
  // owns copies of what it reads, never references into this coroutine.
  auto& pool = state->executors->blocking();
  // conf and handler are copied into the job and the codec table is moved in, so the job does not
  // depend on this frame.
  auto peer = co_await async::run_blocking(pool, [conf, codecs = std::move(*table), handler, executor] {
    return rtc::PeerConnection::create(conf, codecs, handler, executor);
  });
  if (!peer) co_return fail(stack_error(peer.error()));
  m.peer = std::move(*peer);

  // The audio SSRC is derived from this one by audio_ssrc_for, and it is set even when audio is
  // off.
  m.video_ssrc = video_ssrc_from_clock();
  auto video_sender = m.peer->add_track({"video", "screen", "velorin", m.video_ssrc, first_sequence(m.video_ssrc)});
  if (!video_sender) co_return fail(stack_error(video_sender.error()));
  m.video_sender = *video_sender;
  m.video_track = m.video_sender->track();

  m.audio_ssrc = audio_ssrc_for(m.video_ssrc);
  if (m.audio) {
    auto audio_sender = m.peer->add_track({"audio", "sound", "velorin", m.audio_ssrc, first_sequence(m.audio_ssrc)});
    if (!audio_sender) co_return fail(stack_error(audio_sender.error()));
    m.audio_sender = *audio_sender;
    m.audio_track = m.audio_sender->track();
  }

  // Handing the remote candidates to the ICE agent waits for the GLib thread:
  // done on the blocking pool, so no worker thread waits for it.
  auto remote = co_await async::run_blocking(pool, [peer = m.peer, offer] {
    return peer->set_remote_description({rtc::SessionDescription::Type::Offer, offer});
  });
  if (!remote) co_return fail(stack_error(remote.error()));
  // The answer is created only after the offer is set as the remote description, as offer/answer
  // requires.
  auto answer = m.peer->create_answer();
  if (!answer) co_return fail(stack_error(answer.error()));
  if (auto r = m.peer->set_local_description(*answer); !r) co_return fail(stack_error(r.error()));

  // At most 3 s of gathering; whatever else arrives meanwhile is dropped.
  const auto gathering_deadline = clock::now() + kGatheringWait;
  // The time left is recomputed on every turn: an event at 1 s leaves 2 s for the next wait. The
  // loop stops on the deadline, on a timeout, on a closed queue, or on GatheringComplete; other
  // events are discarded.
  for (;;) {
    auto left = gathering_deadline - clock::now();
    if (left <= clock::duration::zero()) break;
    auto event = co_await clock::with_timeout(m.events.receive(), left);
    if (!event || !*event || **event == SessionEvent::GatheringComplete) break;
  }

  // Read only after the wait, so it reflects whatever gathering reached by then.
  auto local = m.peer->local_description();
  if (!local) co_return fail("нет local description");
  m.video_payload_type = negotiated_payload_type(*m.video_sender, m.codec == capture::VideoCodec::H264 ? 102 : 96);
  if (m.audio_sender) m.audio_payload_type = negotiated_payload_type(*m.audio_sender, 111);
  co_return Negotiated{std::move(m), local->sdp};
}

}  // namespace velorin::session
