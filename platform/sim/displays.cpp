// The simulated Mac's displays: a configuration from the environment, the
// process or a watched file in the simulation's directory.
#include "platform/displays.hpp"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/displays_sim.hpp"
#include "platform/sim.hpp"
#include "screen_server.hpp"
#include "watched_file.hpp"

namespace platform {
namespace {

// The configuration current() starts from when no other source gives a valid one. It is parsed
// once, into a function-local static.
constexpr std::string_view kDefaultConfig = "1512x982";

// Shared by every caller under `mutex`. Each source keeps its last parse, so its text is parsed
// again only when it changes. `local` is what set_displays stores when there is no state
// directory, and `query_error` makes list_displays fail.
struct State {
  std::mutex mutex;
  std::optional<std::vector<Display>> local;
  std::optional<DisplayError> query_error;
  std::string env_text;
  std::optional<std::vector<Display>> env_parsed;
  sim::WatchedFile file;
  std::optional<std::vector<Display>> file_parsed;
};

State& state() {
  static State s;
  return s;
}

// Reads a configuration from left to right. take and number skip whitespace first, and a failed
// take or number does not advance past the text it rejected, so pos() in an error message points
// at that text.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  void skip_spaces() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  bool at_end() const { return i_ >= s_.size(); }
  bool take(char c) {
    skip_spaces();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // from_chars parses without regard to locale and accepts no leading plus sign, so "+5" fails
  // here while "-1920" is read as a negative number.
  std::optional<double> number() {
    skip_spaces();
    double v = 0;
    auto [end, ec] = std::from_chars(s_.data() + i_, s_.data() + s_.size(), v);
    if (ec != std::errc()) return std::nullopt;
    i_ = static_cast<std::size_t>(end - s_.data());
    return v;
  }
  std::size_t pos() const { return i_; }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// Layers the sources, later ones winning: the default, then the environment variable, then what
// set_displays stored in process, then the file in the state directory. A source that fails to
// parse is skipped without any report, so the layer beneath it stays in effect.
std::vector<Display> current() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  std::vector<Display> result;
  static const std::vector<Display> fallback = *sim::parse_displays(kDefaultConfig);
  result = fallback;
  if (const char* env = std::getenv("VELORIN_SIM_DISPLAYS"); env != nullptr && *env != '\0') {
    // An invalid value is cached as nullopt, so the same bad text is not parsed again on every
    // call.
    if (st.env_text != env) {
      st.env_text = env;
      auto parsed = sim::parse_displays(env);
      st.env_parsed = parsed ? std::optional(*parsed) : std::nullopt;
    }
    if (st.env_parsed) result = *st.env_parsed;
  }
  if (st.local) result = *st.local;
  if (auto dir = sim::state_dir()) {
    bool changed = false;
    auto text = st.file.read((*dir / "displays").string(), &changed);
    // The cached parse is refreshed only when read reports a change; when read gives no text, the
    // file layer is dropped.
    if (changed) {
      auto parsed = text ? sim::parse_displays(*text) : std::unexpected(std::string());
      st.file_parsed = parsed ? std::optional(*parsed) : std::nullopt;
    }
    if (text && st.file_parsed) result = *st.file_parsed;
  }
  return result;
}

}  // namespace

std::expected<std::vector<Display>, DisplayError> list_displays(std::size_t max) {
  // Whoever lists the displays may go on to capture one through ffmpeg.
  sim::serve_screen();
  {
    auto& st = state();
    std::lock_guard lock(st.mutex);
    // A test-set error wins before any configuration is read.
    if (st.query_error) return std::unexpected(*st.query_error);
  }
  auto displays = current();
  // Displays keep configuration order, so the first `max` are kept and a `max` of 0 gives an empty
  // list.
  if (displays.size() > max) displays.resize(max);
  return displays;
}

Bounds display_bounds(DisplayId id) {
  for (const auto& d : current())
    if (d.id == id) return d.bounds;
  // An unknown id gives default-constructed bounds.
  return {};
}

DisplayId main_display() {
  for (const auto& d : current())
    if (d.main) return d.id;
  return 0;
}

namespace sim {

// Entries are `WxH[@X,Y][#ID]` separated by commas. Without `@`, a display sits right of the
// previous one at its y: "1512x982,1920x1080" puts the second display at 1512,0 with id 2.
std::expected<std::vector<Display>, std::string> parse_displays(std::string_view config) {
  std::vector<Display> out;
  Cursor c(config);
  while (true) {
    Display d;
    auto w = c.number();
    if (!w || !c.take('x')) return std::unexpected("expected WxH at offset " + std::to_string(c.pos()));
    auto h = c.number();
    if (!h) return std::unexpected("expected a height at offset " + std::to_string(c.pos()));
    if (*w < 1 || *h < 1) return std::unexpected("a display needs a positive size");
    d.bounds.width = *w;
    d.bounds.height = *h;
    if (out.empty()) {
      d.bounds.x = d.bounds.y = 0;
    } else {
      d.bounds.x = out.back().bounds.x + out.back().bounds.width;
      d.bounds.y = out.back().bounds.y;
    }
    if (c.take('@')) {
      auto x = c.number();
      if (!x || !c.take(',')) return std::unexpected("expected @X,Y at offset " + std::to_string(c.pos()));
      auto y = c.number();
      if (!y) return std::unexpected("expected Y at offset " + std::to_string(c.pos()));
      d.bounds.x = *x;
      d.bounds.y = *y;
    }
    // The default id is the 1-based position, so "100x100#2,100x100" gives the second entry id 2
    // and fails below as given twice.
    d.id = static_cast<DisplayId>(out.size() + 1);
    if (c.take('#')) {
      auto id = c.number();
      // Identifiers must be whole numbers from 1 to 4294967295 that survive the cast to DisplayId
      // unchanged.
      if (!id || *id < 1 || *id > 4294967295.0 || *id != static_cast<DisplayId>(*id))
        return std::unexpected("expected a display identifier at offset " + std::to_string(c.pos()));
      d.id = static_cast<DisplayId>(*id);
    }
    for (const auto& o : out)
      if (o.id == d.id) return std::unexpected("display identifier " + std::to_string(d.id) + " given twice");
    out.push_back(d);
    if (c.take(',')) continue;
    c.skip_spaces();
    if (!c.at_end()) return std::unexpected("unexpected text at offset " + std::to_string(c.pos()));
    break;
  }
  // The main display is the first one at the origin, or else the first one: "800x600@100,0" still
  // marks index 0.
  std::size_t main = 0;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].bounds.x == 0 && out[i].bounds.y == 0) {
      main = i;
      break;
    }
  out[main].main = true;
  return out;
}

// With a state directory, the text is written even if invalid, and readers then skip it. Without
// one, only a valid configuration is kept, and an invalid one is ignored.
void set_displays(std::string_view config) {
  if (auto dir = state_dir()) {
    // Written aside and renamed, so a reader never sees half a configuration.
    auto tmp = *dir / "displays.tmp";
    std::ofstream(tmp, std::ios::trunc) << config << '\n';
    std::filesystem::rename(tmp, *dir / "displays");
    return;
  }
  auto parsed = parse_displays(config);
  if (!parsed) return;
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.local = std::move(*parsed);
}

void set_display_query_error(std::optional<DisplayError> error) {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.query_error = error;
}

// This clears only in-process settings, leaving the environment and the file in force.
void reset_displays() {
  auto& st = state();
  std::lock_guard lock(st.mutex);
  st.local.reset();
  st.query_error.reset();
}

}  // namespace sim
}  // namespace platform
