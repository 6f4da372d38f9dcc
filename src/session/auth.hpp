#pragma once
// Admission of a viewer who is not an account owner: the lock-out gate, then
// either the approval dialog at the Mac (no link password) or a challenge
// answered with the HMAC proof of the password.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/app_state.hpp"
#include "session/admission.hpp"
#include "transport/transport.hpp"
#include "wire/ice_server.hpp"
#include "wire/server_msg.hpp"

namespace velorin::session {

namespace asio = boost::asio;

inline constexpr auto kAnswerWait = std::chrono::seconds(15);
inline constexpr auto kWrongAnswerPause = std::chrono::seconds(1);
// How long a viewer waits for its turn at the approval dialog: as long as
// the dialog itself stays open before it gives up.
inline constexpr auto kDialogWait = std::chrono::seconds(30);

// Sends one message; the transport's error when the viewer has gone.
asio::awaitable<Result<>> send_msg(transport::Transport& t, const wire::ServerMsg& msg);

// True: admitted ("auth_ok" sent). False: turned away (whatever the viewer
// gets has been sent). An error: a send failed, or no random numbers. Only a
// `lan` viewer may answer with the plain password; `relayed_owner` viewers
// never come here.
asio::awaitable<Result<bool>> authenticate(transport::Transport& t, const app::AppHandle& app, const std::string& peer,
                                           const std::vector<wire::IceServer>& ice, Admission admission);

// The approval path: "status" "approval", the dialog, then "auth_ok" or
// "auth_fail" "declined". Dialogs are shown one at a time, on the dialog
// thread; the others wait in order (see kDialogWait).
asio::awaitable<Result<bool>> approval_step(transport::Transport& t, const app::AppHandle& app, const std::string& peer,
                                            const std::vector<wire::IceServer>& ice);

// The AppleScript of the approval dialog for a viewer's label.
std::string approval_script(const std::string& peer);
// Shows the dialog and blocks until it is answered; true only for "Разрешить".
bool ask_approval(const std::string& peer);

}  // namespace velorin::session
