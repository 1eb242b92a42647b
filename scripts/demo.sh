#!/usr/bin/env bash
# The main job on a fresh Debian machine: installs what is missing, builds the
# service, its control client veskctl and the stand-in core, lays out a service
# folder, runs the service in debug mode and drives it end to end with veskctl:
# connect the example profile, see the core come up, ask its control API, upload
# and list a rule set, disconnect, stop the service. Fails if any step does.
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

# The folder the desktop client would be installed in, with the service folder in it.
top=$(mktemp -d /tmp/vesk-demo.XXXXXX)
home="$top/service"
service_pid=""
connect_pid=""
cleanup() {
  [[ -n "$connect_pid" ]] && kill -INT "$connect_pid" 2>/dev/null && wait "$connect_pid" 2>/dev/null
  [[ -n "$service_pid" ]] && kill -INT "$service_pid" 2>/dev/null && wait "$service_pid" 2>/dev/null
  rm -rf "$top"
}
trap cleanup EXIT

heading "The service folder: the service, the core, veskctl and rules/"
mkdir -p "$home/rules"
install -m 755 "$build/src/vesk-service" "$home/vesk-service"
install -m 755 "$build/tools/standin-core/standin-core" "$home/sing-box"
install -m 755 "$build/src/veskctl/veskctl" "$home/veskctl"
(cd "$top" && find . -mindepth 1 | sort | sed 's|^\./|    |')
cat <<EOF

The core here is a STAND-IN (tools/standin-core): it reads the configuration the service plans,
answers the control API behind the secret and prints a few lines, but moves no traffic. This folder
is removed when the demo ends; the next steps at the end show how to make one of your own, with the
real core (sing-box, the 1.14 line or newer; see the README) in place of the stand-in.
EOF

heading "Starting the service in debug mode (every client trusted)"
echo "    \$ $home/vesk-service debug &"
# STANDIN_SHOW_CONFIG makes the stand-in print the configuration it received as one of its lines.
STANDIN_SHOW_CONFIG=1 "$home/vesk-service" debug >"$top/service.log" 2>&1 &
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
# The core's lines may come a poll after its state: wait for the configuration it printed.
for _ in $(seq 100); do
  grep -q '^config ' "$top/connect.out" && break
  sleep 0.1
done
grep -q '^config ' "$top/connect.out" || fail "the core's configuration line did not come within 10 s"
shown=$(wc -l <"$top/connect.out")
show "$top/connect.out"

heading "The core's control API, with the port and the secret that veskctl shows"
port=$(sed -n 's/^port: //p' "$top/connect.out" | tail -1)
secret=$(sed -n 's/^secret: //p' "$top/connect.out" | tail -1)
echo "    \$ curl -H 'Authorization: Bearer $secret' http://127.0.0.1:$port/version"
answer=$(curl -sS -w ' (HTTP %{http_code})' -H "Authorization: Bearer $secret" "http://127.0.0.1:$port/version")
echo "    $answer"
[[ "$answer" == *"(HTTP 200)" ]] || fail "the control API did not accept the secret"
echo "    \$ curl http://127.0.0.1:$port/version          # without the secret"
echo "    $(curl -sS -w ' (HTTP %{http_code})' "http://127.0.0.1:$port/version")"
echo
echo "The core learned that port and secret only from the configuration the service planned and handed it."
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

heading "Uploading a small rule set and listing the kept ones"
printf 'SRS\003demo rule set' >"$top/geosite-demo.srs"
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
veskctl's connection lasted and stopped it on disconnect. The demo's service folder ($top) is
removed as the demo ends.

Next steps. The programs stay where the build put them:
    $build/src/vesk-service                   the service
    $build/src/veskctl/veskctl                the control client
    $build/tools/standin-core/standin-core    the stand-in core
A service folder of your own, and the service started in it:
    mkdir -p ~/vesk/service/rules
    cp $build/src/vesk-service $build/src/veskctl/veskctl ~/vesk/service/
    cp $build/tools/standin-core/standin-core ~/vesk/service/sing-box    # or the real core, sing-box 1.14 or newer
    ~/vesk/service/vesk-service debug      # prints nothing, serves every client, ends on Ctrl+C
and, in another terminal:
    ~/vesk/service/veskctl connect $profile
Installing it for good under systemd: "Installing the service" in README.md. The planner offline:
    $build/src/vesk-service build-config < $profile
EOF
