#pragma once

namespace platform::sim {

// Starts serving the displays' pictures on $VELORIN_SIM_DIR/screen.sock for
// the ffmpeg stand-in, once per process; nothing without a state directory.
void serve_screen();

}  // namespace platform::sim
