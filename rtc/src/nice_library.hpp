#pragma once
// libnice and the GLib libraries under it, loaded at run time when the first
// ICE agent is made rather than when the process starts. Debian's libnice
// drags in nearly forty libraries (TLS, UPnP, HTTP, XML, ICU, SQLite, Kerberos
// ...) whose pages a host that nobody has connected to should not carry.
//
// Every function the layer calls is one entry of RTC_NICE_FUNCTIONS. Its type
// is taken from the real header (decltype), so no signature is written here.
// For each entry, namespace rtc holds a callable object of the same name that
// calls through the loaded table; code in rtc::detail and rtc::testing calls
// libnice and GLib as if linked to them, and GLib's macros that expand to
// function calls (g_signal_connect) land on the table too. A call to a
// function missing from the list fails at link time, as neither library is
// linked.
//
// Threads: load_nice_library() may be called from any thread; the first
// successful call loads everything (under a lock), later calls return at
// once. A failed load closes what it opened and is remembered: later calls
// give the same error at once, without trying again. The
// callable objects may only be used after a successful load (anything that
// holds an agent or a GLib object has gone through one).
#include <glib-object.h>
#include <nice/agent.h>

#include <utility>

#include "rtc/error.hpp"

#define RTC_NICE_FUNCTIONS(X)                \
  X(nice_address_copy_to_sockaddr)           \
  X(nice_address_get_port)                   \
  X(nice_address_init)                       \
  X(nice_address_ip_version)                 \
  X(nice_address_set_from_string)            \
  X(nice_address_to_string)                  \
  X(nice_agent_add_local_address)            \
  X(nice_agent_add_stream)                   \
  X(nice_agent_attach_recv)                  \
  X(nice_agent_close_async)                  \
  X(nice_agent_gather_candidates)            \
  X(nice_agent_generate_local_candidate_sdp) \
  X(nice_agent_get_local_candidates)         \
  X(nice_agent_get_local_credentials)        \
  X(nice_agent_get_selected_pair)            \
  X(nice_agent_get_selected_socket)          \
  X(nice_agent_new_full)                     \
  X(nice_agent_parse_remote_candidate_sdp)   \
  X(nice_agent_remove_stream)                \
  X(nice_agent_send)                         \
  X(nice_agent_send_messages_nonblocking)    \
  X(nice_agent_set_port_range)               \
  X(nice_agent_set_relay_info)               \
  X(nice_agent_set_remote_candidates)        \
  X(nice_agent_set_remote_credentials)       \
  X(nice_agent_set_stream_name)              \
  X(nice_candidate_free)                     \
  X(nice_component_state_to_string)          \
  X(g_free)                                  \
  X(g_idle_source_new)                       \
  X(g_log_set_handler)                       \
  X(g_main_context_invoke)                   \
  X(g_main_context_iteration)                \
  X(g_main_context_new)                      \
  X(g_main_context_pop_thread_default)       \
  X(g_main_context_push_thread_default)      \
  X(g_main_context_unref)                    \
  X(g_main_loop_new)                         \
  X(g_main_loop_quit)                        \
  X(g_main_loop_run)                         \
  X(g_main_loop_unref)                       \
  X(g_object_class_find_property)            \
  X(g_object_set)                            \
  X(g_object_unref)                          \
  X(g_signal_connect_data)                   \
  X(g_signal_handlers_disconnect_matched)    \
  X(g_slist_append)                          \
  X(g_slist_free_full)                       \
  X(g_socket_get_fd)                         \
  X(g_source_attach)                         \
  X(g_source_set_callback)                   \
  X(g_source_set_priority)                   \
  X(g_source_unref)                          \
  X(g_timeout_source_new)

namespace rtc::detail {

// The soname loaded first; its dependencies (GLib, GObject, GIO) come with it.
inline constexpr char kNiceLibraryName[] = "libnice.so.10";

struct NiceLibrary {
#define RTC_NICE_MEMBER(name) decltype(&::name) name = nullptr;
  RTC_NICE_FUNCTIONS(RTC_NICE_MEMBER)
#undef RTC_NICE_MEMBER
};

// Loads the libraries and looks every function up; an error names the
// library or function that is missing.
Result<> load_nice_library();

// The loaded table; only after load_nice_library() has succeeded.
const NiceLibrary& nice_library();

// For tests: the soname the next load tries instead of kNiceLibraryName;
// forgets a failed load. Has no effect once a load has succeeded.
void set_nice_library_name(const char* soname);

// A call through the table with the parameters of the real function, so
// that arguments convert as they would in a direct call (NULL to a pointer,
// say, as in GLib's own macros).
template <auto Member, class F>
struct NiceCall;
template <auto Member, class R, class... A>
struct NiceCall<Member, R (*)(A...)> {
  R operator()(A... a) const { return (nice_library().*Member)(a...); }
};
template <auto Member, class R, class... A>
struct NiceCall<Member, R (*)(A..., ...)> {
  template <class... V>
  R operator()(A... a, V... v) const {
    return (nice_library().*Member)(a..., v...);
  }
};

}  // namespace rtc::detail

namespace rtc {

#define RTC_NICE_FORWARDER(name) \
  inline constexpr detail::NiceCall<&detail::NiceLibrary::name, decltype(&::name)> name{};
RTC_NICE_FUNCTIONS(RTC_NICE_FORWARDER)
#undef RTC_NICE_FORWARDER

}  // namespace rtc
