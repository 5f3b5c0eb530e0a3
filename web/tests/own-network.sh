#!/bin/sh
# Runs one browser test file in a network namespace of its own, holding only
# its loopback. Chromium drops the requests it has in flight whenever an
# interface of its namespace changes, so the tests that add veth pairs for a
# phone, and the netns tests of the C++ suites, would otherwise break the
# browser tests that run beside them. The host, the test and its browsers all
# live in that namespace; a phone namespace made by the test hangs off it.
# Without root the file runs in the machine's own namespace.
if [ "$(id -u)" = 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' own-network "$@"
fi
exec "$@"
