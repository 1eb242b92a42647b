#!/usr/bin/env bash
# The main job on a fresh Debian machine: installs what is missing, builds the
# service and its control client veskctl, lays out a service folder, runs the
# service in debug mode and drives it end to end with veskctl: connect a profile,
# see the core come up, ask its control API, upload and list a rule set,
# disconnect, stop the service. Fails if any step does.
#
# The core is the real one (sing-box, built by scripts/core.sh, which the demo runs
# when Go is there) when the demo can make network namespaces (root): the service and the core then run in
# a namespace of the demo's own, a node server and a page server in a second one,
# and a page is fetched through the core and the node. Otherwise the core is the
# stand-in (tools/standin-core), which moves no traffic, and the demo says why.
# VESK_DEMO_CORE=standin runs the stand-in even where the real core could run.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
profile="${1:-examples/profile.json}"
[[ "$profile" == /* ]] || profile="$repo/$profile"
scripts/install-deps.sh build demo

heading() { printf '\n== %s\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }
# Long lines (the core prints its whole configuration) cut to the terminal's taste.
show() { cut -c1-160 "$@" | sed 's/^/    /'; }

# Its own build folder, configured without the tests (they need the test job's packages),
# built with as many jobs as the machine has cores.
build=build/demo
jobs=$(nproc)
heading "Building vesk-service, veskctl and the stand-in core ($build, optimised, without the tests, $jobs jobs)"
mkdir -p build
# Waiting time and CPU time both: on a machine shared with other work the first says little alone.
TIMEFORMAT='%R %U %S'
if ! { time { cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVESK_TESTS=OFF &&
              cmake --build "$build" -j "$jobs" --target vesk-service veskctl standin-core; } >"$build.log" 2>&1; } \
     2>"$build.time"; then
  cat "$build.log"
  fail "the build failed"
fi
read -r wall user system <"$build.time"
python3 -c 'import sys; w, u, s = map(float, sys.argv[1:4])
print(f"built in {w:.0f} s of waiting, {u + s:.0f} s of CPU time ({u:.0f} s user, {s:.0f} s system), "
      f"{sys.argv[4]} jobs; load average {sys.argv[5]}")' "$wall" "$user" "$system" "$jobs" "$(cut -d' ' -f1-3 /proc/loadavg)"

# Which core: the real one when scripts/core.sh has built it and the demo can give it network
# namespaces of its own (its TUN inbound takes over routing, which must never touch this
# machine's own network); the stand-in otherwise.
core_dir=$(bash scripts/core.sh --print)
real_core="$core_dir/sing-box"
why_standin=""
have_go() { command -v go >/dev/null || [[ -x /usr/local/go/bin/go ]]; }
if [[ "${VESK_DEMO_CORE:-}" == standin ]]; then
  why_standin="VESK_DEMO_CORE=standin asked for it"
elif [[ ! -x "$real_core" ]] && have_go; then
  heading "Building the real core from its Go module (once; later runs reuse it)"
  bash scripts/core.sh 2>&1 | grep -v '^go: downloading' | sed 's/^/    /' || true
fi
if [[ -n "$why_standin" ]]; then
  :
elif [[ ! -x "$real_core" ]]; then
  if have_go; then
    why_standin="the real core could not be built (scripts/core.sh said why, above)"
  else
    why_standin="the real core is not built and Go is missing: install Go 1.24 or newer (Debian 13's golang-go,
or Debian 12's from bookworm-backports, or the official release in /usr/local/go), then bash scripts/core.sh
builds it from its module, or put a sing-box of the 1.14 line or newer at $real_core"
  fi
elif [[ $(id -u) -ne 0 ]] || ! command -v ip >/dev/null || [[ ! -c /dev/net/tun ]]; then
  why_standin="the real core's TUN inbound needs root, /dev/net/tun and network namespaces of the demo's own
(ip from iproute2), so that it never reroutes this machine's own network"
fi

# The folder the desktop client would be installed in, with the service folder in it.
top=$(mktemp -d /tmp/vesk-demo.XXXXXX)
home="$top/service"
service_pid=""
connect_pid=""
client_ns=""
server_ns=""
in_client=()   # runs a command on the client's side: its namespace with the real core
end_namespace() {
  local ns="$1"
  ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null
  for _ in $(seq 30); do
    [[ -z "$(ip netns pids "$ns" 2>/dev/null)" ]] && break
    sleep 0.1
  done
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns del "$ns" 2>/dev/null
}
cleanup() {
  [[ -n "$connect_pid" ]] && kill -INT "$connect_pid" 2>/dev/null && wait "$connect_pid" 2>/dev/null
  [[ -n "$service_pid" ]] && kill -INT "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  [[ -n "$server_ns" ]] && end_namespace "$server_ns"
  [[ -n "$client_ns" ]] && end_namespace "$client_ns"
  rm -rf "$top"
}
trap cleanup EXIT

heading "The service folder: the service, the core, veskctl and rules/"
mkdir -p "$home/rules"
install -m 755 "$build/src/vesk-service" "$home/vesk-service"
if [[ -z "$why_standin" ]]; then
  install -m 755 "$real_core" "$home/sing-box"
else
  install -m 755 "$build/tools/standin-core/standin-core" "$home/sing-box"
fi
install -m 755 "$build/src/veskctl/veskctl" "$home/veskctl"
(cd "$top" && find . -mindepth 1 | sort | sed 's|^\./|    |')
if [[ -z "$why_standin" ]]; then
  echo
  echo "The core here is the REAL core, built from its module by scripts/core.sh:"
  echo "    \$ sing-box version"
  "$home/sing-box" version | sed 's/^/    /'
else
  cat <<EOF

The core here is a STAND-IN (tools/standin-core): it reads the configuration the service plans,
answers the control API behind the secret and prints a few lines, but moves no traffic. It is the
stand-in because $why_standin.
This folder is removed when the demo ends; the next steps at the end show how to make one of your
own.
EOF
fi

if [[ -z "$why_standin" ]]; then
  heading "Two network namespaces of the demo's own: a client side and a server side"
  # Documentation addresses on a veth pair between the two namespaces only: the link is
  # 192.0.2.0/24, the servers' address is behind it (the TUN's routes leave directly
  # connected networks alone).
  client_ns="vesk-demo-client-$$"
  server_ns="vesk-demo-server-$$"
  client_ip=192.0.2.2
  gateway_ip=192.0.2.1
  server_ip=198.51.100.1
  ip netns add "$client_ns"
  ip netns add "$server_ns"
  ip link add "vdc$$" type veth peer name "vds$$"
  ip link set "vdc$$" netns "$client_ns"
  ip link set "vds$$" netns "$server_ns"
  ip -n "$client_ns" addr add "$client_ip/24" dev "vdc$$"
  ip -n "$server_ns" addr add "$gateway_ip/24" dev "vds$$"
  ip -n "$server_ns" addr add "$server_ip/32" dev "vds$$"
  for ns in "$client_ns" "$server_ns"; do ip -n "$ns" link set lo up; done
  ip -n "$client_ns" link set "vdc$$" up
  ip -n "$server_ns" link set "vds$$" up
  ip -n "$client_ns" route add default via "$gateway_ip"
  ip -n "$server_ns" route add default via "$client_ip"
  in_client=(ip netns exec "$client_ns")
  in_server=(ip netns exec "$server_ns")
  echo "    client side  $client_ns: $client_ip, the service and its core"
  echo "    server side  $server_ns: $server_ip, a page server (port 8080) that answers with the"
  echo "                 address it was asked from, and a node server: a second real core with one"
  echo "                 shadowsocks inbound (port 8388)"

  # The node server: the same core, serving the one node of the demo's profile with a fresh key.
  node_key=$(head -c 16 /dev/urandom | base64)
  python3 - "$top/node.json" "$server_ip" "$node_key" <<'PY'
import json, sys
path, address, key = sys.argv[1:4]
json.dump({"log": {"level": "info", "timestamp": False},
           "inbounds": [{"type": "shadowsocks", "tag": "node-in", "listen": address, "listen_port": 8388,
                         "method": "2022-blake3-aes-128-gcm", "password": key}],
           "outbounds": [{"type": "direct", "tag": "direct"}]}, open(path, "w"))
PY
  "${in_server[@]}" "$home/sing-box" run -c "$top/node.json" --disable-color >"$top/node.log" 2>&1 &
  "${in_server[@]}" python3 tools/page-server.py "$server_ip" 8080 "$top/page.ready" >"$top/page.log" 2>&1 &
  for _ in $(seq 300); do
    [[ -s "$top/page.ready" ]] && grep -q 'sing-box started' "$top/node.log" && break
    sleep 0.1
  done
  [[ -s "$top/page.ready" ]] || fail "the page server did not start within 30 s"
  grep -q 'sing-box started' "$top/node.log" || { cat "$top/node.log"; fail "the node server did not start within 30 s"; }
  echo "    \$ curl http://$server_ip:8080/          # on the client side, no core running yet"
  direct_answer=$("${in_client[@]}" curl -sS -m 5 "http://$server_ip:8080/")
  echo "    $direct_answer"
  [[ "$direct_answer" == "from $client_ip" ]] || fail "the page server answered \"$direct_answer\", not \"from $client_ip\""

  # The demo's profile: the example's nodes are a real subscription's; this one names the node above.
  profile="$top/demo-profile.json"
  python3 - "$profile" "$server_ip" "$node_key" <<'PY'
import json, sys
path, address, key = sys.argv[1:4]
node = {"type": "shadowsocks", "tag": "Demo node", "server": address, "server_port": 8388,
        "method": "2022-blake3-aes-128-gcm", "password": key}
json.dump({"source": {"outbounds": [node]}, "selected": "Demo node", "mode": "Rule", "region": "global",
           "blockAds": False, "fakeIp": False, "ipv6": False}, open(path, "w"), indent=2)
PY
  echo "    the profile ($(basename "$profile")): one shadowsocks node, \"Demo node\" at $server_ip:8388,"
  echo "    mode Rule, region global"
fi

heading "Starting the service in debug mode (every client trusted)"
echo "    \$ ${in_client[*]:+${in_client[*]} }$home/vesk-service debug &"
# STANDIN_SHOW_CONFIG makes the stand-in print the configuration it received as one of its lines.
STANDIN_SHOW_CONFIG=1 "${in_client[@]}" "$home/vesk-service" debug >"$top/service.log" 2>&1 &
service_pid=$!
veskctl="$home/veskctl"
for _ in $(seq 100); do
  "$veskctl" hello >/dev/null 2>&1 && break
  kill -0 "$service_pid" 2>/dev/null || { cat "$top/service.log"; fail "the service ended"; }
  sleep 0.1
done
echo "    \$ veskctl hello"
"$veskctl" hello | sed 's/^/    /'

heading "veskctl connect $(basename "$profile")"
echo "    \$ veskctl connect $profile &"
"$veskctl" connect "$profile" >"$top/connect.out" 2>"$top/connect.err" &
connect_pid=$!
for _ in $(seq 300); do
  grep -qx 'state: running' "$top/connect.out" && break
  kill -0 "$connect_pid" 2>/dev/null || { show "$top/connect.out"; cat "$top/connect.err"; fail "connect ended"; }
  sleep 0.1
done
grep -qx 'state: running' "$top/connect.out" || fail "the core did not reach \"running\" within 30 s"
if [[ -n "$why_standin" ]]; then
  # The core's lines may come a poll after its state: wait for the configuration it printed.
  for _ in $(seq 100); do
    grep -q '^config ' "$top/connect.out" && break
    sleep 0.1
  done
  grep -q '^config ' "$top/connect.out" || fail "the core's configuration line did not come within 10 s"
fi
shown=$(wc -l <"$top/connect.out")
show "$top/connect.out"

heading "The core's control API, with the port and the secret that veskctl shows"
port=$(sed -n 's/^port: //p' "$top/connect.out" | tail -1)
secret=$(sed -n 's/^secret: //p' "$top/connect.out" | tail -1)
echo "    \$ curl -H 'Authorization: Bearer $secret' http://127.0.0.1:$port/version"
answer=$("${in_client[@]}" curl -sS -w ' (HTTP %{http_code})' -H "Authorization: Bearer $secret" \
  "http://127.0.0.1:$port/version")
answer=${answer//$'\n'/}
echo "    $answer"
[[ "$answer" == *"(HTTP 200)" ]] || fail "the control API did not accept the secret"
echo "    \$ curl http://127.0.0.1:$port/version          # without the secret"
refused=$("${in_client[@]}" curl -sS -w ' (HTTP %{http_code})' "http://127.0.0.1:$port/version")
refused=${refused//$'\n'/}
echo "    $refused"
[[ "$refused" == *"(HTTP 401)" ]] || fail "the control API answered without the secret"
echo
echo "The core learned that port and secret only from the configuration the service planned and handed it."
if [[ -n "$why_standin" ]]; then
echo "What it received (its \"config\" line), in short:"
sed -n 's/^config //p' "$top/connect.out" | python3 -c '
import json, sys
c = json.load(sys.stdin)
api = c["experimental"]["clash_api"]
print("    control API  :", api["external_controller"], "secret", api["secret"])
print("    inbounds     :", ", ".join(i["type"] for i in c["inbounds"]))
print("    outbounds    :", len(c["outbounds"]), "(" + ", ".join(o["tag"] for o in c["outbounds"][:3]) + ", ...)")
print("    DNS servers  :", ", ".join(s["tag"] for s in c["dns"]["servers"]))
print("    route rules  :", len(c["route"]["rules"]), "- rule sets:", ", ".join(r["tag"] for r in c["route"].get("rule_set", [])))
'
else
  heading "Real traffic: a page fetched on the client side, through the core's TUN and the node"
  echo "    \$ curl http://$server_ip:8080/"
  proxied_answer=$("${in_client[@]}" curl -sS -m 10 "http://$server_ip:8080/") ||
    { show "$top/connect.out"; fail "the page did not arrive through the core"; }
  echo "    $proxied_answer"
  [[ "$proxied_answer" == "from $server_ip" ]] ||
    fail "the page server answered \"$proxied_answer\", not \"from $server_ip\" (the node's side)"
  echo "The page server now saw the request come from $server_ip, the node server's side, where before"
  echo "the core ran it came from $client_ip: the TUN inbound took the request, the core sent it to the"
  echo "selected node, and the node fetched the page. The node server's lines:"
  grep -i 'connection' "$top/node.log" | tail -n 2 | show
  lines=$(sed -n '/^state: running$/,$p' "$top/connect.out" | grep -v '^state: ' || true)
  if [[ -n "$lines" ]]; then
    echo "The service's core's own lines since it came up (veskctl shows them as they come):"
    show <<<"$lines"
  else
    echo "The service's core printed no lines of its own: the plan asks it for warnings and errors"
    echo "only, and this run had none. veskctl connect shows them as they come, and veskctl status"
    echo "the last 500."
  fi
fi

heading "Uploading a small rule set and listing the kept ones"
if [[ -n "$why_standin" ]]; then
  printf 'SRS\003demo rule set' >"$top/geosite-demo.srs"
else
  # The real core checks an upload by loading it: compile a real one with the core itself.
  echo '{"version": 3, "rules": [{"domain_suffix": ["example.org"]}]}' >"$top/geosite-demo.json"
  echo "    \$ sing-box rule-set compile --output geosite-demo.srs geosite-demo.json"
  "$home/sing-box" rule-set compile --output "$top/geosite-demo.srs" "$top/geosite-demo.json"
fi
echo "    \$ veskctl put-rule-set geosite-demo geosite-demo.srs"
"$veskctl" put-rule-set geosite-demo "$top/geosite-demo.srs" | sed 's/^/    /'
echo "    \$ veskctl rule-sets"
"$veskctl" rule-sets | sed 's/^/    /'
echo "    \$ sha256sum geosite-demo.srs"
(cd "$top" && sha256sum geosite-demo.srs | sed 's/^/    /')
echo "    \$ ls service/rules/sets"
ls "$home/rules/sets" | sed 's/^/    /'

heading "Disconnecting: Ctrl+C to veskctl connect"
kill -INT "$connect_pid"
code=0
wait "$connect_pid" || code=$?
connect_pid=""
tail -n +"$((shown + 1))" "$top/connect.out" | show
echo "    (veskctl connect ended with exit code $code)"
[[ $code -eq 0 ]] || { cat "$top/connect.err"; fail "connect did not end cleanly"; }
echo "    \$ veskctl status"
"$veskctl" status | sed 's/^/    /'

heading "Stopping the service (Ctrl+C)"
kill -INT "$service_pid"
code=0
wait "$service_pid" || code=$?
service_pid=""
echo "    vesk-service debug ended with exit code $code"
[[ $code -eq 0 ]] || { cat "$top/service.log"; fail "the service did not stop cleanly"; }

heading "Done"
cat <<EOF
The service planned a configuration from $(basename "$profile"), ran the core with it, kept it while
veskctl's connection lasted and stopped it on disconnect.${why_standin:+ The core was the stand-in because
$why_standin.} The demo's service folder ($top) is
removed as the demo ends.

Next steps. The programs stay where the build put them:
    $build/src/vesk-service                   the service
    $build/src/veskctl/veskctl                the control client
    $build/tools/standin-core/standin-core    the stand-in core
A service folder of your own, and the service started in it:
    mkdir -p ~/vesk/service/rules
    cp $build/src/vesk-service $build/src/veskctl/veskctl ~/vesk/service/
    cp $core_dir/sing-box ~/vesk/service/sing-box    # the real core (bash scripts/core.sh builds it)
    # or the stand-in, which moves no traffic: cp $build/tools/standin-core/standin-core ~/vesk/service/sing-box
    ~/vesk/service/vesk-service debug      # prints nothing, serves every client, ends on Ctrl+C
and, in another terminal:
    ~/vesk/service/veskctl connect examples/profile.json
With the real core, connect sets up a TUN device and routes on the machine it runs on: outside a
namespace of its own that is your machine's whole network.
Installing it for good under systemd: docs/install.md. The planner offline:
    $build/src/vesk-service build-config < examples/profile.json
EOF
