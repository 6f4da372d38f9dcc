#include "cloud/sessions.hpp"

#include "session/session.hpp"
#include "util/log.hpp"

namespace velorin::cloud {
namespace {
const log::Target logger("velorin::cloud");
}

void SessionTable::forget_settled() {
  std::erase_if(waiting_, [this](const Waiting& w) {
    auto it = entries_.find(w.sid);
    return it == entries_.end() || it->second.open != w.open || it->second.mark->admitted.load();
  });
}

void SessionTable::open(wire::from_server::Open open, const EventSender& outgoing, const app::AppHandle& app) {
  auto [transport, ends] = transport::make_transport();
  const std::uint64_t number = ++opens_;
  auto mark = std::make_shared<Mark>();
  transport.on_admitted = [mark] { mark->admitted.store(true); };
  // Replacing the entry drops the older session's sending end.
  entries_[open.sid] = Entry{number, std::move(ends.to_session), mark};
  waiting_.push_back({open.sid, number});
  // Sessions that wait to sign in cost a task pair and two queues each: past
  // the bound the oldest goes, however fast the relay opens new ones.
  if (waiting_.size() > kMaxUnsigned) forget_settled();
  while (waiting_.size() > kMaxUnsigned) {
    const Waiting oldest = waiting_.front();
    waiting_.pop_front();
    entries_.erase(oldest.sid);  // its inbound queue closes: it ends by itself
    let_go_.insert(oldest.open);
    EventSender to_relay = outgoing;
    (void)to_relay.try_send(
        event::Outgoing{oldest.sid, 0, false, wire::encode_to_server(wire::to_server::Close{oldest.sid})});
  }
  auto ex = app->executors->next();
  const auto admission = relayed_admission(open.owner, app->ui->require_pin);
  auto& tasks = app->executors->tasks();
  tasks.spawn(ex, run_cloud_session(std::move(open.peer), std::move(open.ice), std::move(transport), app, admission),
              "run_cloud_session");
  tasks.spawn(ex, relay_pump(std::move(ends.from_session), outgoing, open.sid, number), "relay_pump");
}

asio::awaitable<void> SessionTable::deliver(wire::from_server::Msg msg) {
  auto it = entries_.find(msg.sid);
  if (it == entries_.end()) co_return;
  // False when the session has ended: the text is dropped, the entry stays.
  (void)co_await it->second.to_session.send(std::move(msg.data));
}

void SessionTable::close(std::uint64_t sid) { entries_.erase(sid); }

bool SessionTable::current(std::uint64_t sid, std::uint64_t open, bool last) {
  if (auto gone = let_go_.find(open); gone != let_go_.end()) {
    if (last) let_go_.erase(gone);
    return false;
  }
  auto it = entries_.find(sid);
  return it == entries_.end() || it->second.open == open;
}

session::Admission relayed_admission(bool owner, bool require_pin) {
  return owner && !require_pin ? session::Admission::relayed_owner : session::Admission::relayed_guest;
}

asio::awaitable<void> run_cloud_session(std::string peer, std::vector<wire::IceServer> ice,
                                        transport::Transport transport, app::AppHandle app,
                                        session::Admission admission) {
  auto result = co_await session::run_session(fmt::format("через облако, {}", peer), std::move(ice),
                                              std::move(transport), app, admission);
  if (!result) logger.warn("сессия завершилась с ошибкой: {}", result.error().display());
}

asio::awaitable<void> relay_pump(async::Receiver<std::string> from_session, EventSender outgoing, std::uint64_t sid,
                                 std::uint64_t open) {
  for (;;) {
    auto text = co_await from_session.receive();
    if (!text) {
      (void)outgoing.try_send(event::Outgoing{sid, open, true, wire::encode_to_server(wire::to_server::Close{sid})});
      co_return;
    }
    auto frame = wire::encode_to_server(wire::to_server::Msg{sid, std::move(*text)});
    // A closed queue: the relay connection has ended. Returning drops the
    // session's queue, so its later sends fail.
    if (!outgoing.try_send(event::Outgoing{sid, open, false, std::move(frame)})) co_return;
  }
}

}  // namespace velorin::cloud
