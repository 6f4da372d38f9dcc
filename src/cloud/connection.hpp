#pragma once
// One attempt of the relay client: connect to "{relay}/agent", say hello,
// wait for the welcome, publish the pairing data in UiState, then serve the
// relayed sessions until the connection ends.
//
// Runs as (part of) the relay client's task, on one context for its whole
// life; `device` belongs to that task.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "app/app_state.hpp"
#include "util/error.hpp"
#include "wire/device.hpp"
#include "wire/relay_msg.hpp"

namespace velorin::cloud {

namespace asio = boost::asio;

inline constexpr const char* kVersion = "0.1.0";
inline constexpr auto kWelcomeWait = std::chrono::seconds(10);
inline constexpr auto kSilenceLimit = std::chrono::seconds(45);

// Success when the relay itself ended a welcomed connection (a close frame or
// the end of the stream); an error for every other end. `online` is false
// again once a connection that got past the handshake is over.
asio::awaitable<Result<>> run_cloud_connection(std::string cloud_url, app::AppHandle app, wire::Device& device);

// The computer name for "hello": what `scutil --get ComputerName` prints,
// trimmed, or "Mac" when that is nothing or the program cannot run. Blocks
// while the program runs.
std::string computer_name();

// Puts a welcome's pairing data into UiState; opens the link page the first
// time an unclaimed Mac is offered one, and records that in device.json.
void apply_welcome(const wire::from_server::Welcome& welcome, const std::string& cloud_url, app::AppState& app,
                   wire::Device& device);

}  // namespace velorin::cloud
