#pragma once
// How a viewer comes to a session, which decides how it is admitted. Plain
// values; any thread.

namespace velorin::session {

enum class Admission {
  lan,            // a browser on the local network: approval, or a challenge
                  // answered with the proof or the plain password
  relayed_guest,  // through the relay: approval, or a challenge answered with
                  // the proof only (a plain password is refused)
  relayed_owner,  // the account owner named by the relay while the PIN is not
                  // required: admitted at once, no lock-out check
};

}  // namespace velorin::session
