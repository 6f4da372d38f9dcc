#include "input/input_task.hpp"

#include "input/injection.hpp"

namespace velorin::input {

std::pair<std::shared_ptr<InputFeed>, async::Receiver<std::string>> InputFeed::make() {
  auto [tx, rx] = async::make_queue<std::string>(0);
  return {std::shared_ptr<InputFeed>(new InputFeed(std::move(tx))), std::move(rx)};
}

void InputFeed::push(std::string bytes) {
  std::lock_guard lock(mutex_);
  if (tx_) tx_->try_send(std::move(bytes));
}

void InputFeed::close() {
  std::lock_guard lock(mutex_);
  tx_.reset();
}

boost::asio::awaitable<void> input_task(async::Receiver<std::string> messages, std::shared_ptr<InputState> state) {
  while (auto bytes = co_await messages.receive()) handle_input_message(*state, *bytes);
  release_mouse_buttons(*state);
}

}  // namespace velorin::input
