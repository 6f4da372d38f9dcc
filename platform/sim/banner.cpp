// Where the page of this run can be opened: the simulated Mac looks at the
// TCP listeners of its own process, as a person at a Mac would look up the
// Mac's address, so the banner shows what was really bound (nothing when
// binding failed).
#include <arpa/inet.h>
#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/appkit_sim.hpp"
#include "terminal.hpp"

namespace platform::appkit {
namespace {

struct Listener {
  std::string ip;  // numeric, IPv6 without brackets
  int port = 0;
};

int int_option(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  return ::getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// The TCP sockets of this process that listen. Descriptors may close while
// the list is read; such a one simply answers nothing.
std::vector<Listener> own_listeners() {
  std::vector<Listener> out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
    int f = static_cast<int>(fd);
    if (int_option(f, SOL_SOCKET, SO_TYPE) != SOCK_STREAM || int_option(f, SOL_SOCKET, SO_ACCEPTCONN) != 1) continue;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(f, reinterpret_cast<sockaddr*>(&addr), &len) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      out.push_back({text, ntohs(in->sin_port)});
    } else if (addr.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
      out.push_back({text, ntohs(in6->sin6_port)});
    }
  }
  ::closedir(dir);
  return out;
}

// The machine's IPv4 addresses on interfaces that are up, loopback left out.
std::vector<std::string> machine_ipv4() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
    out.emplace_back(text);
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

std::vector<std::string> terminal::page_addresses() {
  std::vector<std::string> out;
  auto machine = machine_ipv4();
  for (const auto& l : own_listeners())
    for (auto& page : sim::page_urls(l.ip, l.port, machine)) out.push_back(std::move(page));
  return out;
}

namespace sim {

std::vector<std::string> page_urls(const std::string& bound_ip, int port,
                                   const std::vector<std::string>& machine_ipv4) {
  const std::string tail = ":" + std::to_string(port) + "/";
  if (bound_ip != "0.0.0.0" && bound_ip != "::") {
    bool v6 = bound_ip.find(':') != std::string::npos;
    return {"http://" + (v6 ? "[" + bound_ip + "]" : bound_ip) + tail};
  }
  // Bound to every address: this machine itself, then each address that
  // other machines of the network can reach.
  std::vector<std::string> out{"http://127.0.0.1" + tail + "  — на этой машине"};
  for (const auto& ip : machine_ipv4) out.push_back("http://" + ip + tail + "  — с других устройств в сети");
  return out;
}

}  // namespace sim
}  // namespace platform::appkit
