/*
 * Free functions over UiState: construction, setting the peer, the link password under its
 * read-write lock, and the spaced display form of the pairing code.
 */
#include "ui/ui_state.hpp"

#include "util/text.hpp"

namespace velorin::ui {

std::shared_ptr<UiState> make_ui_state(std::string initial_password, bool require_pin) {
  return std::make_shared<UiState>(std::move(initial_password), require_pin);
}

void set_connected_peer(UiState& ui, std::optional<std::string> peer) { ui.connected_peer.set(std::move(peer)); }

void set_link_password(UiState& ui, std::string password) {
  {
    std::unique_lock lock(ui.password_mutex_);
    ui.link_password_ = std::move(password);
  }
  // Raised only after the new text is stored and the lock is released, so a reader that sees the
  // new generation and then calls link_password gets this password or a later one.
  ui.password_generation.fetch_add(1);
}

std::string link_password(const UiState& ui) {
  std::shared_lock lock(ui.password_mutex_);
  return ui.link_password_;
}

std::optional<std::string> pair_code_display(const UiState& ui) {
  auto code = ui.pair_code.get();
  if (!code) return std::nullopt;
  std::string out;
  // One extra byte for the single space added.
  out.reserve(code->size() + 1);
  std::size_t index = 0;
  // pos moves only through next_scalar, and index counts characters rather than bytes, so a
  // multi-byte character counts once; "ABC123" gives "ABC 123", and a code of three characters or
  // fewer gets no space.
  for (std::size_t pos = 0; pos < code->size(); ++index) {
    if (index == 3) out += ' ';
    text::append_utf8(out, text::next_scalar(*code, pos));
  }
  return out;
}

}  // namespace velorin::ui
