/*
 * Pairs two bounded queues so that the session holds the inbound receiver and the outbound sender,
 * and the carrier holds the opposite ends.
 */
#include "transport/transport.hpp"

namespace velorin::transport {

std::pair<Transport, CarrierEnds> make_transport() {
  auto [in_tx, in_rx] = async::make_queue<std::string>(kQueueCapacity);
  auto [out_tx, out_rx] = async::make_queue<std::string>(kQueueCapacity);
  return {Transport{std::move(in_rx), std::move(out_tx)}, CarrierEnds{std::move(in_tx), std::move(out_rx)}};
}

asio::awaitable<Result<>> Transport::send(std::string text) {
  const bool sent = co_await tx.send(std::move(text));
  if (!sent) co_return fail("соединение закрыто");
  co_return Result<>{};
}

asio::awaitable<Received> Transport::recv() {
  auto text = co_await rx.receive();
  if (!text) co_return received::Closed{};
  auto msg = wire::parse_client_msg(*text);
  // A parse failure yields Unreadable rather than Closed, so the caller can keep receiving on the
  // same channel.
  if (!msg) co_return received::Unreadable{std::move(msg.error()).context("плохое сообщение")};
  co_return received::Message{std::move(*msg)};
}

}  // namespace velorin::transport
