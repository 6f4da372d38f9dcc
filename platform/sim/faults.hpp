#pragma once
// Failures that tests ask the simulated capture and encoder to show.
#include <optional>
#include <string>

#include "platform/capture_sim.hpp"

namespace platform::sim {

// The error text a step should fail with now, if any.
std::optional<std::string> capture_fault(CaptureStep step);
std::optional<VtStatus> encoder_fault();

}  // namespace platform::sim
