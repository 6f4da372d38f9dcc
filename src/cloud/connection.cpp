#include "cloud/connection.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud/events.hpp"
#include "cloud/relay_socket.hpp"
#include "cloud/sessions.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"
#include "async/executors.hpp"

namespace velorin::cloud {
namespace {
using namespace asio::experimental::awaitable_operators;
const log::Target logger("velorin::cloud");

// What the connection's tasks share; all of them run on its one context.
struct Link {
  RelaySocket& socket;
  EventSender events;                 // for the reader, the silence watch and the pumps
  async::Sender<std::monostate> ack;  // the loop tells the reader a frame is handled
  clock::time_point deadline;         // the silence limit, moved by every item from the relay
};

// Suspends until cancelled.
asio::awaitable<void> park() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// Reads the relay's frames into the event queue, one at a time: the next
// read starts only once the loop has handled the frame before, so a loop
// that waits (for a full session queue, a slow send) stops the reading too.
asio::awaitable<void> read_frames(Link& link, async::Receiver<std::monostate> handled) {
  for (;;) {
    auto r = co_await link.socket.read();
    link.deadline = clock::now() + kSilenceLimit;
    if (!r.frame) {
      (void)link.events.try_send(event::End{std::move(r.end)});
      co_await park();
      co_return;
    }
    (void)link.events.try_send(event::Frame{r.frame->text, std::move(r.frame->payload)});
    if (!co_await handled.receive()) co_return;
  }
}

// Posts one Silence once the relay has sent nothing for the whole limit.
asio::awaitable<void> watch_silence(Link& link) {
  for (;;) {
    co_await clock::sleep_until(link.deadline);
    if (clock::now() >= link.deadline) break;
  }
  (void)link.events.try_send(event::Silence{});
  co_await park();
}

asio::awaitable<Result<>> serve_loop(Link& link, EventReceiver& events, const app::AppHandle& app) {
  SessionTable sessions;
  for (;;) {
    auto next = co_await events.receive();
    if (!next) co_return fail("очередь соединения закрыта");  // cannot happen: the link holds a sender
    if (auto* frame = std::get_if<event::Frame>(&*next)) {
      if (frame->text) {
        if (auto msg = wire::parse_from_server(frame->payload)) {
          if (auto* open = std::get_if<wire::from_server::Open>(&*msg)) {
            sessions.open(std::move(*open), link.events, app);
          } else if (auto* m = std::get_if<wire::from_server::Msg>(&*msg)) {
            co_await sessions.deliver(std::move(*m));
          } else if (auto* c = std::get_if<wire::from_server::Close>(&*msg)) {
            sessions.close(c->sid);
          }
          // A later "welcome" or "rejected" means nothing now.
        }
      }
      (void)link.ack.try_send({});
    } else if (auto* out = std::get_if<event::Outgoing>(&*next)) {
      if (!sessions.current(out->sid, out->open, out->last)) continue;
      if (auto r = co_await link.socket.write_text(out->frame); !r) co_return r;
    } else if (auto* end = std::get_if<event::End>(&*next)) {
      co_return std::move(end->how);
    } else if (std::holds_alternative<event::Silence>(*next)) {
      co_return fail("сервер молчит {} с, переподключаюсь", kSilenceLimit.count());
    }
    // event::Control: a ping or pong; it has already moved the deadline.
  }
}

// From the hello to the end: the welcome, then serving.
asio::awaitable<Result<>> welcome_and_serve(Link& link, EventReceiver& events, const std::string& cloud_url,
                                            const app::AppHandle& app, wire::Device& device) {
  const Error no_welcome("сервер не ответил на приветствие");
  const auto deadline = clock::now() + kWelcomeWait;
  logger.debug("облако: жду приветствия {} с", std::chrono::duration_cast<std::chrono::seconds>(kWelcomeWait).count());
  auto first = co_await clock::with_deadline(events.receive(), deadline);
  if (!first || !*first) co_return fail(no_welcome);
  auto* frame = std::get_if<event::Frame>(&**first);
  if (frame == nullptr || !frame->text) co_return fail(no_welcome);
  auto msg = wire::parse_from_server(frame->payload);
  if (!msg) co_return fail(msg.error());
  if (auto* rejected = std::get_if<wire::from_server::Rejected>(&*msg))
    co_return fail("сервер отказал: {}", rejected->reason);
  auto* welcome = std::get_if<wire::from_server::Welcome>(&*msg);
  if (welcome == nullptr) co_return fail("неожиданный ответ сервера");
  apply_welcome(*welcome, cloud_url, *app, device);
  (void)link.ack.try_send({});

  link.deadline = clock::now() + kSilenceLimit;
  auto r = co_await (serve_loop(link, events, app) || watch_silence(link));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return fail("наблюдение за тишиной закончилось");  // cannot happen: it only parks
}

// The attempt after the hello. However it ends, the socket closes with it:
// the reader may be inside a close handshake that the relay never finishes,
// and only a closed socket ends that read for certain.
asio::awaitable<Result<>> after_hello(Link& link, EventReceiver& events, const std::string& cloud_url,
                                      const app::AppHandle& app, wire::Device& device) {
  auto r = co_await welcome_and_serve(link, events, cloud_url, app, device);
  link.socket.drop();
  co_return r;
}

}  // namespace

asio::awaitable<Result<>> run_cloud_connection(std::string cloud_url, app::AppHandle app, wire::Device& device) {
  auto connected = co_await RelaySocket::connect(fmt::format("{}/agent", cloud_url));
  if (!connected) co_return fail(connected.error());
  std::unique_ptr<RelaySocket> socket = std::move(*connected);

  const std::string name = co_await async::run_blocking(app->executors->blocking(), [] { return computer_name(); });
  const std::string hello = wire::encode_to_server(wire::to_server::Hello{device.id, device.secret, kVersion, name});

  Result<> result;
  if (auto sent = co_await socket->write_text(hello); !sent) {
    result = fail(sent.error());
  } else {
    auto [events_tx, events_rx] = async::make_queue<Event>(0);
    auto [ack_tx, ack_rx] = async::make_queue<std::monostate>(1);
    Link link{*socket, std::move(events_tx), std::move(ack_tx), clock::now() + kSilenceLimit};
    socket->on_control([&link] {
      link.deadline = clock::now() + kSilenceLimit;
      (void)link.events.try_send(event::Control{});
    });
    auto r =
        co_await (read_frames(link, std::move(ack_rx)) || after_hello(link, events_rx, cloud_url, app, device));
    result = r.index() == 1 ? std::move(std::get<1>(r)) : fail("чтение от сервера закончилось");
    // The end, in order: the session table went with the loop (every relayed
    // session sees its queue closed); now the event queue (every pump's next
    // frame fails), then the socket.
    socket->on_control([] {});
    events_rx.reset();
    link.events.reset();
  }
  socket->drop();
  socket.reset();
  app->ui->online.store(false);
  co_return result;
}

}  // namespace velorin::cloud
