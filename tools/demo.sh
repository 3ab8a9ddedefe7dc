#!/usr/bin/env bash
# `make demo`: the console with its peers simulated, for a person without the hardware. It runs
# what tools/run.sh runs (deckhost, which starts mixlogic) plus two simulators:
#
#   fake_engine  the mixing engine: it takes the console's writes, puts them in force and answers;
#   fakecan      the CAN interface with three four-strip fader modules (channels 1 to 12).
#
# and then plays a short sequence on the modules, again and again, saying what it does: keys
# pressed on a module reach the engine through mixlogic, and the lamps on the module and the
# keys on screen light from the engine's answer; faders move and their strips on screen follow.
#
# Where the programs meet. The engine link is reliable UDP on fixed ports with a multicast group,
# which must neither clash with anything on this machine nor reach a real network. So
# fake_engine and mixlogic share a private network namespace (tools/netns-run; a normal user gets
# one through a user namespace, no root needed): fake_engine on 10.99.0.2, mixlogic speaking
# from 10.99.0.1, nothing leaves it. deckhost stays on the machine's own loopback, so its web
# pages and the screenshot are reachable as with tools/run.sh; it reaches mixlogic over the
# socket pair only, which crosses namespaces. To put mixlogic into the namespace, deckhost starts
# this script as its engine program (QUENDA_MIXLOGIC); run that way it only enters the
# namespace held by fake_engine and becomes mixlogic. fakecan connects to deckhost's CAN port on
# 127.0.0.1. One thing this costs: mixlogic's own web service lives in the private network, so
# deckhost's "Sources & Profiles" pages (the /acl proxy) cannot reach it in the demo (mixlogic
# has no pages to serve there yet either).
#
# The demo keeps its own working folder, run/demo/ (settings naming the simulated engine, the
# modules' channels, logs; the simulators' output in run/demo/sim/), apart from run/, so the
# console of tools/run.sh keeps its settings; its web server is on port 8091 and its CAN port
# (loopback only) on 20612, so that neither console takes the other's pages or modules (the
# protocol-log port, 9995, is fixed: only the first deckhost started serves it).
#
# Ctrl-C (or SIGTERM) ends it: deckhost is asked to stop (it stops mixlogic), the simulators end
# when their control lines close, and whatever is still running after a bounded wait is killed
# and reaped. Every process is a child of this script, known by its process id.
set -euo pipefail

# Run by deckhost as its engine program: become mixlogic inside the demo's private network.
if [[ -n ${QUENDA_DEMO_ENGINE_NET:-} ]]; then
  holder=$QUENDA_DEMO_ENGINE_NET
  unset QUENDA_DEMO_ENGINE_NET
  enter=(--target "$holder" --net)
  # A normal user's namespace belongs to a user namespace of its own: enter that first.
  if [[ $(readlink "/proc/$holder/ns/user") != "$(readlink /proc/self/ns/user)" ]]; then
    enter=(--target "$holder" --user --preserve-credentials --net)
  fi
  exec nsenter "${enter[@]}" -- "$(dirname "$(readlink -f "$0")")/../build/release/bin/mixlogic" \
    "$@"
fi

# shellcheck source=tools/run.sh
source "$(dirname "${BASH_SOURCE[0]}")/run.sh"

readonly demo_http_port=8091
readonly demo_can_port=20612
readonly demo_engine_addr=10.99.0.2
# Three four-strip fader modules: channels 1-4, 5-8 and 9-12, a full page of strips on screen.
readonly demo_modules=(1:0 1:1 1:2)

work=$run_root/run/demo
# The simulators' output and deckhost's own, apart from deckhost's log folder, which it prunes
# and shows on its pages.
sim=$work/sim
tmp=""
engine_pid="" deckhost_pid="" can_pid=""

say() { printf 'demo: %s\n' "$*"; }

# Waits up to $3 seconds until file $1 holds the text $2.
wait_for() {
  local file=$1 text=$2 until=$((SECONDS + $3))
  while ((SECONDS < until)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}

# Waits up to $2 seconds until text $1 shows in what deckhost logged in this run: each start
# opens a new log file, so the files written since the mark made before the start.
wait_for_log() {
  local until=$((SECONDS + $2))
  while ((SECONDS < until)); do
    run_log_since "$work" "$tmp/start-mark" | grep -qF -- "$1" && return 0
    sleep 0.2
  done
  return 1
}

# Waits for $1 (a pid) to end, up to $2 tenths of a second; true once it has.
wait_exit() {
  local n
  for ((n = 0; n < $2; ++n)); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

stop_all() {
  trap - INT TERM EXIT
  set +e
  echo
  say "stopping"
  if alive "$deckhost_pid"; then
    kill -TERM "$deckhost_pid"
    wait_exit "$deckhost_pid" 100 || kill -KILL "$deckhost_pid"
  fi
  # The simulators end at "quit" or when their control lines close.
  { echo quit >&9; exec 9>&-; } 2>/dev/null
  { echo quit >&8; exec 8>&-; } 2>/dev/null
  for pid in "$can_pid" "$engine_pid"; do
    alive "$pid" && { wait_exit "$pid" 30 || kill -KILL "$pid"; }
  done
  for pid in "$deckhost_pid" "$can_pid" "$engine_pid"; do
    [[ -n $pid ]] && wait "$pid" 2>/dev/null
  done
  [[ -n $tmp ]] && rm -rf "$tmp"
  say "stopped; logs in $work/logs, the simulators' output in $sim"
}

fail() {
  say "$*" >&2
  exit 1
}

# Control lines to fakecan go through descriptor 9 (fake_engine's are on 8, only "quit").
module() { echo "$*" >&9; }

# Presses key $2 of module $1 (strip << 4 | key; its lamp has the same number), says so as $3,
# and shows what came back: the engine's answer for channel $4 (attribute $5 = value $6) and the
# module's lamp as that answer set it.
press() {
  local module=$1 key=$2 what=$3 ch=$4 attr=$5 value=$6 lamp from_engine from_can
  lamp=$(printf '%02X' "$key")
  from_engine=$(wc -l <"$sim/fake_engine.out")
  from_can=$(wc -l <"$sim/fakecan.out")
  say "$what: key $key of module $module pressed"
  module "press $module $key"
  if wait_for_after "$sim/fake_engine.out" "$from_engine" "$ch=INDI{$attr=$value}" 10; then
    say "  the engine answered: $ch $attr=$value is in force"
  else
    say "  no answer from the engine (see $sim/fake_engine.out)"
    return 0
  fi
  if wait_for_after "$sim/fakecan.out" "$from_can" "$module led $lamp" 10; then
    say "  from that answer: $(tail -n "+$((from_can + 1))" "$sim/fakecan.out" |
      grep -F "$module led $lamp" | tail -n 1) on the module, the key on screen alike"
  fi
}

# wait_for on the part of file $1 after line $2.
wait_for_after() {
  local file=$1 from=$2 text=$3 until=$((SECONDS + $4))
  while ((SECONDS < until)); do
    tail -n "+$((from + 1))" "$file" | grep -qF -- "$text" && return 0
    sleep 0.2
  done
  return 1
}

# Moves fader $2 of module $1 (channel $3) from position $4 to $5 (0-65535) in a few steps.
move_fader() {
  local module=$1 index=$2 ch=$3 from=$4 to=$5 step pos
  say "fader of channel $ch: moved on module $module; the engine gets its level, the strip on" \
    "screen follows"
  for step in 1 2 3 4 5 6 7 8; do
    pos=$((from + (to - from) * step / 8))
    module "fader $module $index $pos"
    sleep 0.15
  done
}

demo_sequence() {
  press 1:0 0x00 "channel 1 ON" CH01 ONSW 01
  sleep 2
  press 1:0 0x12 "channel 2 PFL" CH02 PREV 01
  sleep 2
  move_fader 1:0 0 1 12000 52000
  sleep 2
  press 1:1 0x20 "channel 7 ON" CH07 ONSW 01
  sleep 2
  move_fader 1:2 1 10 0 44000
  sleep 2
  press 1:0 0x01 "channel 1 OFF" CH01 ONSW 00
  sleep 2
  press 1:0 0x12 "channel 2 PFL again (off)" CH02 PREV 00
  sleep 2
  move_fader 1:0 0 1 52000 12000
  sleep 2
  press 1:1 0x21 "channel 7 OFF" CH07 ONSW 00
  sleep 2
  move_fader 1:2 1 10 44000 0
}

demo_main() {
  run_build fake_engine fakecan
  for program in fake_engine fakecan; do
    [[ -x $run_bin/$program ]] || fail "the build made no $run_bin/$program"
  done
  if ! "$run_root/tools/netns-run" true 2>/dev/null; then
    fail "this machine gives no private network namespace (tools/netns-run true fails), which" \
      "the demo needs to keep the engine link off the real network"
  fi

  run_prepare_folder "$work"
  mkdir -p "$work/config" "$work/logs" "$work/user" "$sim"
  run_settings_default "$work/config/host_cfg.xml" "http.port=$demo_http_port" \
    "tcpcan.port=$demo_can_port" tcpcan.bindIP=127.0.0.1
  [[ -e $work/config/channels.cfg ]] ||
    printf "fader='%s %s'\n" "${demo_modules[0]}" 1,2,3,4 "${demo_modules[1]}" 5,6,7,8 \
      "${demo_modules[2]}" 9,10,11,12 >"$work/config/channels.cfg"
  # mixlogic's own store names the mixing engine (the address its settings page keeps).
  if [[ ! -e $work/config/acl_cfg.xml ]]; then
    cat >"$work/config/acl_cfg.xml" <<EOF
<?xml version="1.0"?>
<config version="2">
	<general>
		<engine_addr v="$demo_engine_addr"/>
	</general>
</config>
EOF
  fi
  run_first_password "$work" "$work"

  tmp=$(mktemp -d)
  trap stop_all EXIT
  # Ctrl-C is how the demo ends: a clean end (status 0), so that `make demo` does not report it
  # as a failed command ("Error 130"); being stopped otherwise is a failure's status.
  trap 'exit 0' INT
  trap 'exit 130' TERM HUP
  # A simulator that ended early makes a control line fail, not this script die unseen.
  trap '' PIPE
  mkfifo -m 600 "$tmp/engine" "$tmp/can"

  say "starting fake_engine (the mixing engine) on $demo_engine_addr in a private network"
  # Inside: the console's own address (10.99.0.1) is the source of what it sends to the engine,
  # and the engine's end is no multicast link, so the console takes qveth0 as its interface.
  # shellcheck disable=SC2016 # $1 and $2 belong to the inner shell
  "$run_root/tools/netns-run" bash -c '
      ip route replace local "$2" dev qveth1 table local proto kernel scope host src 10.99.0.1 &&
      ip link set qveth1 multicast off &&
      exec "$1" --bind "$2"' fake_engine "$run_bin/fake_engine" "$demo_engine_addr" \
    <"$tmp/engine" >"$sim/fake_engine.out" 2>&1 &
  engine_pid=$!
  # Opening the write end waits for the reader; each later child closes it, so that the
  # simulator sees its control lines end when this script does, however it ends.
  exec 8>"$tmp/engine"
  wait_for "$sim/fake_engine.out" "ready svsr" 20 ||
    fail "fake_engine did not start: $(tail -n 5 "$sim/fake_engine.out")"

  say "starting deckhost (it starts mixlogic inside the same private network)"
  touch "$tmp/start-mark"
  (cd "$work" &&
    QUENDA_MIXLOGIC=$run_root/tools/demo.sh QUENDA_DEMO_ENGINE_NET=$engine_pid \
      exec "$run_bin/deckhost") </dev/null >"$sim/deckhost.out" 2>&1 8>&- &
  deckhost_pid=$!

  say "starting fakecan (the CAN interface) with fader modules ${demo_modules[*]}"
  "$run_bin/fakecan" --port "$demo_can_port" <"$tmp/can" >"$sim/fakecan.out" 2>&1 8>&- &
  can_pid=$!
  exec 9>"$tmp/can"
  local addr
  for addr in "${demo_modules[@]}"; do
    module "add fader:${addr#*:} faders=4 motor=1"
  done
  for addr in "${demo_modules[@]}"; do
    wait_for "$sim/fakecan.out" "working $addr" 60 ||
      fail "module $addr did not sign up (see $sim/fakecan.out)"
  done
  wait_for_log "console: surface ready" 60 || fail "the surface did not start (see $work/logs/)"
  wait_for_log "host: ready:" 10 || fail "deckhost did not report that it is up (see $work/logs/)"
  wait_for "$sim/fake_engine.out" "state 9" 60 ||
    fail "the engine did not become ready (see $sim/fake_engine.out)"
  say "the console is up: modules ${demo_modules[*]} signed up, the engine is ready"

  run_print_places "$work" "$work"
  run_print_ready "$(run_log_since "$work" "$tmp/start-mark" | grep -F 'host: ready:' |
    tail -n 1 | sed 's/.*host: ready: //')"
  echo "Simulators' output: $sim/fake_engine.out, $sim/fakecan.out"
  echo "Stop it with Ctrl-C."
  echo

  local round=1
  while true; do
    alive "$deckhost_pid" || fail "deckhost ended (see $work/logs/)"
    say "--- round $round"
    demo_sequence
    sleep 4
    round=$((round + 1))
  done
}

demo_main "$@"
