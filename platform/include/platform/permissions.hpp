#pragma once
// The two privacy permissions the agent needs. Checks are cheap and may be
// called from any thread; requests may show a system prompt and return at once.
namespace platform {

bool screen_capture_access();          // CGPreflightScreenCaptureAccess
void request_screen_capture_access();  // CGRequestScreenCaptureAccess
bool accessibility_trusted();          // AXIsProcessTrusted
void request_accessibility();          // AXIsProcessTrustedWithOptions(prompt: true)

}  // namespace platform
