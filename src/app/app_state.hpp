#pragma once
// The record shared by counted handles among the web handlers, every session
// and the relay client. Built once by the async main.
#include <memory>
#include <optional>

#include "app/lockout.hpp"
#include "async/executors.hpp"
#include "async/keyed_turns.hpp"
#include "async/semaphore.hpp"
#include "async/sync.hpp"
#include "config/config.hpp"
#include "input/input_state.hpp"
#include "ui/ui_state.hpp"

namespace velorin::app {

// The newest admitted session: the sending side of its kick signal, and the
// receiving side of a signal that completes when that session has ended.
struct CurrentSession {
  async::OneShotSender kick;
  async::OneShotReceiver ended;
};

struct AppState {
  AppState(config::Config cfg, ui::UiHandle ui_handle, std::shared_ptr<input::InputState> input_state,
           async::Executors* executor_pool)
      : config(std::move(cfg)), ui(std::move(ui_handle)), input(std::move(input_state)), executors(executor_pool) {}

  const config::Config config;
  const ui::UiHandle ui;
  const std::shared_ptr<input::InputState> input;
  // The newest admitted session's kick signal and end signal.
  async::AsyncMutex<std::optional<CurrentSession>> current_kick;
  async::AsyncMutex<LockoutState> lockout;
  // One outstanding challenge per source (a local viewer's address): a
  // session holds its source's turn from its challenge until its verdict has
  // been sent, so one address cannot queue ahead of the others, however
  // many connections it opens. A relayed session is a source of its own.
  async::KeyedTurns challenge_sources;
  // Answers judged at once, across all viewers: a session takes one when its
  // answer has come and holds it until its verdict has been sent (the pause
  // after a wrong answer included), so parallel connections cannot pile up
  // guesses that the lock-out would judge too late. A viewer that stays
  // silent after its challenge holds none, and keeps nobody else waiting.
  async::AsyncSemaphore challenge_slots{kChallengeSlots};
  // One approval dialog at a time; the others wait for their turn in order.
  async::AsyncSemaphore dialog_turn{1};
  // Contexts for new tasks (each connection and session gets one) and the
  // pool for work that blocks its thread (the approval dialog). Lives as
  // long as the process.
  async::Executors* const executors;
};

using AppHandle = std::shared_ptr<AppState>;

}  // namespace velorin::app
