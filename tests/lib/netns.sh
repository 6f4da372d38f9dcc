#!/usr/bin/env bash
# Runs a command inside a private network namespace made for it: loopback up
# plus one veth pair (vl0, vl1) whose two ends carry 10.77.0.1/24 and
# 10.77.0.2/24, so that WebRTC peers, browsers and TURN servers started inside
# find real interfaces without ever touching the machine's own network. The
# namespace vanishes with the command. A default route points into the pair,
# so Chromium finds a network, yet nothing can leave the namespace.
#   tests/lib/netns.sh COMMAND [ARGS...]
# Inside: NETNS_A=10.77.0.1 and NETNS_B=10.77.0.2 name the two addresses,
# VELORIN_E2E_LAN=$NETNS_A is the address the browser tests load pages from,
# and VELORIN_IN_NETNS=1 (a nested call runs the command as it is).
# VELORIN_NETNS_ONE_ADDRESS=1 leaves the second end without an address (and
# NETNS_B unset): a machine on one network. With two local addresses
# libnice's server-reflexive discovery from the second one to a STUN server
# on this same machine goes unanswered, and gathering waits out its timeout.
#
# Making a namespace needs root (or user namespaces) and the veth driver.
# When it cannot be made, the helper says so on standard error and exits 77,
# which ctest counts as skipped. Listing a gtest binary's tests needs no
# network, so that alone then runs outside.
set -euo pipefail
if (($# == 0)); then
  echo "usage: $0 COMMAND [ARGS...]" >&2
  exit 2
fi
if [[ "${VELORIN_IN_NETNS:-}" == 1 ]]; then exec "$@"; fi
if ! why=$(unshare --net -- bash -c 'ip link add vl0 type veth peer name vl1' 2>&1); then
  for arg in "$@"; do
    if [[ "$arg" == --gtest_list_tests ]]; then exec "$@"; fi
  done
  echo "netns.sh: skipped, cannot make a private network namespace with a veth pair: ${why:-unshare failed}" >&2
  exit 77
fi
exec unshare --net -- /usr/bin/env VELORIN_IN_NETNS=1 bash -c '
  set -e
  ip link set lo up
  ip link add vl0 type veth peer name vl1
  ip addr add 10.77.0.1/24 dev vl0
  export NETNS_A=10.77.0.1 VELORIN_E2E_LAN=10.77.0.1
  if [[ "${VELORIN_NETNS_ONE_ADDRESS:-}" != 1 ]]; then
    ip addr add 10.77.0.2/24 dev vl1
    export NETNS_B=10.77.0.2
  fi
  ip link set vl0 up
  ip link set vl1 up
  # Chromium gathers no candidates without a default route. The route points
  # at the pair'"'"'s other end, which forwards nothing: traffic for any other
  # address dies inside the namespace.
  ip route add default via 10.77.0.2 dev vl0
  exec "$@"' netns "$@"
