#!/usr/bin/env bash
# Runs a command inside a private network namespace made for it: loopback up
# plus one veth pair whose two ends carry 10.77.0.1/24 and 10.77.0.2/24, so
# that WebRTC peers, browsers and TURN servers started inside find real
# interfaces without ever touching the machine's own network. The namespace
# vanishes with the command. A default route points into the pair, so Chromium
# finds a network, yet nothing can leave the namespace.
#   tests/lib/netns.sh COMMAND [ARGS...]
# Inside, NETNS_A=10.77.0.1 and NETNS_B=10.77.0.2 name the two addresses.
set -euo pipefail
if (($# == 0)); then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
if [[ "${VELORIN_IN_NETNS:-}" == 1 ]]; then exec "$@"; fi
exec unshare --net -- /usr/bin/env VELORIN_IN_NETNS=1 bash -c '
  set -e
  ip link set lo up
  ip link add vl0 type veth peer name vl1
  ip addr add 10.77.0.1/24 dev vl0
  ip addr add 10.77.0.2/24 dev vl1
  ip link set vl0 up
  ip link set vl1 up
  # Chromium gathers no candidates without a default route. The route points
  # at the pair'"'"'s other end, which forwards nothing: traffic for any other
  # address dies inside the namespace.
  ip route add default via 10.77.0.2 dev vl0
  export NETNS_A=10.77.0.1 NETNS_B=10.77.0.2
  exec "$@"' netns "$@"
