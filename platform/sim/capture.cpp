// The simulated screen-capture framework: shareable content, filters, faults.
#include <cstdlib>
#include <map>
#include <mutex>

#include "faults.hpp"
#include "platform/permissions.hpp"
#include "platform/shareable_content.hpp"

namespace platform {
namespace sim {
namespace {

// Faults set through the hooks; locked because any thread may check them.
struct Faults {
  std::mutex mutex;
  std::map<CaptureStep, std::string> steps;
  std::optional<VtStatus> encoder;
};

Faults& faults() {
  static Faults f;
  return f;
}

// The names `VELORIN_SIM_CAPTURE_FAIL` is compared against, one name per step.
const char* step_name(CaptureStep step) {
  switch (step) {
    case CaptureStep::shareable_content:
      return "shareable-content";
    case CaptureStep::content_filter:
      return "filter";
    case CaptureStep::stream_create:
      return "stream";
    case CaptureStep::add_output:
      return "output";
    case CaptureStep::start_capture:
      return "start";
  }
  return "";
}

// Compares the whole variable, so the variable can fail only one step at a time. It is read at
// every check, so a change takes effect at once.
bool env_names(const char* name) {
  const char* env = std::getenv("VELORIN_SIM_CAPTURE_FAIL");
  return env != nullptr && std::string_view(env) == name;
}

}  // namespace

std::optional<std::string> capture_fault(CaptureStep step) {
  {
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    // A fault set through the hook wins over the environment. The environment's text is, for
    // example, "simulated failure: start".
    if (auto it = f.steps.find(step); it != f.steps.end()) return it->second;
  }
  if (env_names(step_name(step))) return std::string("simulated failure: ") + step_name(step);
  return std::nullopt;
}

std::optional<VtStatus> encoder_fault() {
  {
    auto& f = faults();
    std::lock_guard lock(f.mutex);
    if (f.encoder) return f.encoder;
  }
  // The variable value "encoder" gives `encoder_not_found`.
  if (env_names("encoder")) return VtStatus::encoder_not_found;
  return std::nullopt;
}

void fail_capture_step(CaptureStep step, std::string error_text) {
  auto& f = faults();
  std::lock_guard lock(f.mutex);
  // Replaces any earlier text for the same step; it stays until `clear_capture_failures`.
  f.steps[step] = std::move(error_text);
}

void fail_encoder_creation(VtStatus status) {
  auto& f = faults();
  std::lock_guard lock(f.mutex);
  f.encoder = status;
}

// Clears only faults set through the hooks; the environment variable still applies.
void clear_capture_failures() {
  auto& f = faults();
  std::lock_guard lock(f.mutex);
  f.steps.clear();
  f.encoder.reset();
}

}  // namespace sim

// The framework's own words when the screen-recording permission is missing.
constexpr const char* kDeclined = "The user declined TCCs for application, window, display capture";

// Checks run in this order: injected fault, then permission, then display list. The timeout is
// unused because the answer comes at once, and sizes are the display bounds cut to whole points.
std::expected<ShareableContent, std::string> shareable_content(std::chrono::milliseconds) {
  if (auto f = sim::capture_fault(sim::CaptureStep::shareable_content)) return std::unexpected(*f);
  if (!screen_capture_access()) return std::unexpected(kDeclined);
  auto displays = list_displays();
  if (!displays) return std::unexpected("Failed to get the display list (" + std::to_string(displays.error()) + ")");
  ShareableContent content;
  for (const auto& d : *displays)
    content.displays.push_back(
        {d.id, static_cast<std::int32_t>(d.bounds.width), static_cast<std::int32_t>(d.bounds.height), nullptr});
  return content;
}

std::expected<ContentFilter, std::string> ContentFilter::whole_display(const ShareableDisplay& display) {
  if (auto f = sim::capture_fault(sim::CaptureStep::content_filter)) return std::unexpected(*f);
  return ContentFilter{display.id, nullptr};
}

}  // namespace platform
