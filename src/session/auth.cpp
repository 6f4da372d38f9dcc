#include "session/auth.hpp"

#include <unistd.h>

#include <boost/asio/use_awaitable.hpp>

#include "platform/programs.hpp"
#include "util/log.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace velorin::session {
namespace {

const log::Target logger("velorin::session");

Result<std::string> make_nonce() {
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) return fail("системный ГСЧ");
  return app::to_hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

asio::awaitable<Result<>> send_msg(transport::Transport& t, const wire::ServerMsg& msg) {
  co_return co_await t.send(wire::encode_server_msg(msg));
}

std::string approval_script(const std::string& peer) {
  // A quote would end the string literal and a backslash would escape what
  // follows it: neither may let a label (which a relay chooses) change the
  // script. Quotes become apostrophes, backslashes are escaped.
  std::string safe;
  for (char c : peer) {
    if (c == '"') safe += '\'';
    else if (c == '\\') safe += "\\\\";
    else safe += c;
  }
  std::string text = fmt::format(
      "Кто-то хочет подключиться к этому Маку по ссылке ({}).\n\nРазрешить доступ к экрану и управлению?", safe);
  return fmt::format(
      "display dialog \"{}\" with title \"Velorin\" buttons {{\"Отклонить\", \"Разрешить\"}} default button "
      "\"Отклонить\" cancel button \"Отклонить\" with icon caution giving up after 30",
      text);
}

bool ask_approval(const std::string& peer) {
  auto run = process::run_capture(platform::program_path("/usr/bin/osascript"), {"-e", approval_script(peer)});
  if (!run) return false;
  std::string out = text::lossy_utf8(run->out);
  return out.find("Разрешить") != std::string::npos && out.find("gave up:true") == std::string::npos;
}

asio::awaitable<Result<bool>> approval_step(transport::Transport& t, const app::AppHandle& app, const std::string& peer,
                                            const std::vector<wire::IceServer>& ice) {
  // One dialog at a time: a viewer waits its turn for no longer than its own
  // dialog would stay open, and is declined when the turn does not come. The
  // wait counts from before the viewer is told of it, so that it is already
  // running when the viewer hears.
  const auto turn_deadline = clock::now() + kDialogWait;
  if (auto r = co_await send_msg(t, wire::server_msg::Status{"approval"}); !r) co_return fail(r.error());
  bool allowed = false;
  auto turn = co_await clock::with_deadline(app->dialog_turn.acquire(), turn_deadline);
  if (turn) {
    try {
      allowed = co_await async::run_blocking(app->executors->dialogs(), [label = peer] { return ask_approval(label); });
    } catch (const std::exception&) {
      allowed = false;  // the job failed: nobody approved
    }
  }
  turn.reset();
  if (allowed) {
    if (auto r = co_await send_msg(t, wire::server_msg::AuthOk{ice}); !r) co_return fail(r.error());
    co_return true;
  }
  if (auto r = co_await send_msg(t, wire::server_msg::AuthFail{"declined"}); !r) co_return fail(r.error());
  co_return false;
}

namespace {

enum class Verdict { Right, Wrong, LockedOut };

// Looks at the lock-out record; resets it when the link password changed.
asio::awaitable<bool> locked_out(const app::AppHandle& app, std::uint64_t generation) {
  auto record = co_await app->lockout.lock();
  if (record->generation != generation) record->reset(generation);
  co_return record->locked(clock::now());
}

asio::awaitable<Result<bool>> refuse(transport::Transport& t) {
  if (auto r = co_await send_msg(t, wire::server_msg::AuthFail{"locked_out"}); !r) co_return fail(r.error());
  co_return false;
}

}  // namespace

asio::awaitable<Result<bool>> authenticate(transport::Transport& t, const app::AppHandle& app, const std::string& peer,
                                           const std::vector<wire::IceServer>& ice, Admission admission) {
  const std::uint64_t generation = app->ui->password_generation.load();
  if (co_await locked_out(app, generation)) co_return co_await refuse(t);

  const std::string password = ui::link_password(*app->ui);
  if (password.empty()) co_return co_await approval_step(t, app, peer, ice);

  // One challenge at a time per address; later connections from there wait
  // here, in order, for a bounded time, and a lock-out that came meanwhile
  // turns them away. Each relayed session is a source of its own.
  std::optional<async::KeyedTurns::Turn> source_turn;
  if (admission == Admission::lan) {
    auto turn = co_await clock::with_timeout(app->challenge_sources.take(peer), app::kTurnWait);
    if (!turn) co_return false;
    source_turn.emplace(std::move(*turn));
    if (co_await locked_out(app, generation)) co_return co_await refuse(t);
  }

  auto nonce = make_nonce();
  if (!nonce) co_return fail(nonce.error());
  // The answer is awaited from the moment the challenge goes out.
  const auto answer_deadline = clock::now() + kAnswerWait;
  if (auto r = co_await send_msg(t, wire::server_msg::Challenge{*nonce}); !r) co_return fail(r.error());

  auto answer = co_await clock::with_deadline(t.recv(), answer_deadline);
  // Silence, a closed channel, an unreadable text or another message: the
  // viewer is turned away without a word, and nothing is counted.
  if (!answer) co_return false;
  const auto* msg = transport::message_of(*answer);
  const auto* auth = msg ? std::get_if<wire::client_msg::Auth>(msg) : nullptr;
  if (auth == nullptr) co_return false;

  // Only a few answers are judged at once; the others wait here in order,
  // for a bounded time.
  auto slot = co_await clock::with_timeout(app->challenge_slots.acquire(), app::kTurnWait);
  if (!slot) co_return false;

  // The gate, the judgement and the count happen under one lock, so no answer
  // is judged while a lock-out stands, however many arrive together.
  Verdict verdict = Verdict::Wrong;
  std::uint32_t attempt = 0;
  {
    auto record = co_await app->lockout.lock();
    if (record->locked(clock::now())) {
      verdict = Verdict::LockedOut;
    } else {
      bool right = false;
      if (auth->proof) right = app::constant_time_equal(*auth->proof, app::hmac_hex(password, *nonce));
      else if (auth->password && admission == Admission::lan) right = app::constant_time_equal(*auth->password, password);
      if (right) {
        verdict = Verdict::Right;
        record->reset(generation);
      } else {
        attempt = ++record->attempts;
        if (record->attempts > 4) {
          std::uint32_t minutes = app::lockout_minutes(record->lockouts);
          ++record->lockouts;
          record->attempts = 0;
          record->blocked_until = clock::now() + std::chrono::minutes(minutes);
          logger.warn("вход заблокирован на {} мин", minutes);
        }
      }
    }
  }
  if (verdict == Verdict::LockedOut) co_return co_await refuse(t);
  if (verdict == Verdict::Right) {
    if (auto r = co_await send_msg(t, wire::server_msg::AuthOk{ice}); !r) co_return fail(r.error());
    co_return true;
  }
  logger.warn("неверный пароль с {} (попытка {})", peer, attempt);
  co_await clock::sleep_for(kWrongAnswerPause);
  if (auto r = co_await send_msg(t, wire::server_msg::AuthFail{"wrong_password"}); !r) co_return fail(r.error());
  co_return false;
}

}  // namespace velorin::session
