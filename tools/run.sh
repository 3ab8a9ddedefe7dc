#!/usr/bin/env bash
# Builds Quenda (release) and starts it: deckhost, which starts mixlogic. Installs missing Debian
# packages first.
#
# The programs run from a working folder outside the build tree, run/ at the top of the checkout
# (git-ignored), so that rebuilds and `make clean` leave the console's settings, logs and user
# files alone:
#
#   run/config/  run/logs/  run/log/  run/user/  run/device/   what the programs write (the data
#                                                              folder, see README.md)
#   run/scripts -> ../build/release/bin/scripts                what they read from the build
#   run/font    -> ../build/release/bin/font
#   run/images  -> ../build/release/bin/images
#
# The three links are links and not copies so that a rebuild of the scripts or the artwork is
# what the next start shows; a real folder put in a link's place (own scripts) is kept as it is.
# The web files are served from next to deckhost and need no link.
#
# On first run the settings the console needs are written (the web server on port 8090: a normal
# user may not open port 80); a setting already in the file is never changed. The window back end
# decides itself: an SDL2 window when DISPLAY or WAYLAND_DISPLAY is set, offscreen otherwise.
#
# docs/SETTINGS.md lists every setting written here and by tools/demo.sh.
#
# Only what runs is built: the two programs and their run-time data, not the tests and benchmarks
# (tools/test.sh builds those in the same build folder with the same flags, and compiles nothing
# of this again). What is said on the terminal is what is up: deckhost reports what listens where
# once it has started ("host: ready: ..." in its log), and this script waits for that report
# before it prints the web pages, or says what failed.
#
# tools/demo.sh sources this file for the same steps (nothing runs when it is sourced).
set -euo pipefail

run_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
run_bin=$run_root/build/release/bin
# The programs and the run-time data they read (the data targets of webfiles/, scripts/,
# tools/mkfont and tools/mkart).
run_targets=(deckhost mixlogic quenda_webfiles quenda_scripts quenda_fonts quenda_images)
# How long deckhost may take to report that it is up.
run_ready_seconds=5

run_usage() {
  cat <<'EOF'
usage: tools/run.sh [--help]

Installs the Debian packages that are missing (as root, or through sudo), builds deckhost,
mixlogic and their run-time data (release, in build/release) and starts the console from the
working folder run/ with its data there; Ctrl-C ends it. The first run writes the settings the
console needs (web pages on port 8090, twelve channels on three fader modules) and shows a web
password for the login admin once. Every setting: docs/SETTINGS.md; the engine's address and
the CAN interface: README.md, "Connecting real hardware".
EOF
}

# Builds the programs and their data, and the targets given as arguments (the demo's simulators).
# shellcheck disable=SC2120 # tools/demo.sh passes its simulators
run_build() {
  (
    cd "$run_root"
    tools/install-deps.sh
    if [[ ! -x $run_bin/deckhost ]]; then
      # Measured: 6 minutes on 6 cores without ccache, about 35 core-minutes.
      local cores
      cores=$(nproc)
      echo "run.sh: first build of deckhost, mixlogic and their data into build/release: roughly" \
        "$(((35 + cores - 1) / cores)) minutes on the $cores cores here (less with ccache);" \
        "later runs build only what changed"
    fi
    # Only CMake's "-- " progress lines are left out; its warnings and errors show.
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release | { grep -v '^-- ' || true; }
    cmake --build build/release -j "$(nproc)" --target "${run_targets[@]}" "$@"
  )
  for program in deckhost mixlogic; do
    if [[ ! -x $run_bin/$program ]]; then
      echo "run.sh: the build made no $run_bin/$program" >&2
      exit 1
    fi
  done
}

# The working folder $1 with its links into the build.
run_prepare_folder() {
  local work=$1 name
  mkdir -p "$work"
  for name in scripts font images; do
    if [[ -L $work/$name || ! -e $work/$name ]]; then
      ln -sfn "$(realpath --relative-to="$work" "$run_bin/$name")" "$work/$name"
    fi
  done
}

# The data folder of working folder $1, as both programs resolve it (README.md, "Data folder").
run_data_folder() {
  if [[ -f $1/config.ini ]]; then
    echo "${XDG_DATA_HOME:-$HOME/.local/share}/Ossin/Halvane"
  else
    echo "$1"
  fi
}

# Adds the variables NAME=VALUE... to deckhost's settings file $1 (made when missing) unless the
# file already has a variable of that name (names compare without regard to case, as deckhost
# compares them). deckhost keeps the file tidy itself the next time it saves.
run_settings_default() {
  local file=$1 assignment name value
  shift
  mkdir -p "$(dirname "$file")"
  if [[ ! -s $file ]]; then
    printf '<?xml version="1.0"?>\n<config version="1">\n</config>\n' >"$file"
  fi
  for assignment in "$@"; do
    name=${assignment%%=*}
    value=${assignment#*=}
    if grep -qiF "name=\"$name\"" "$file"; then continue; fi
    if ! grep -q '</config>' "$file"; then
      echo "run.sh: $file has no </config>; not changing it (add $name=$value by hand)" >&2
      continue
    fi
    sed -i "s|</config>|\t<variable name=\"$name\" value=\"$value\" />\n</config>|" "$file"
  done
}

# The value of setting $2 in settings file $1, or $3.
run_setting() {
  local value
  value=$(grep -ioE "name=\"$2\"[[:space:]]+value=\"[^\"]*\"" "$1" 2>/dev/null | tail -n 1 |
          sed -E 's/.*value="([^"]*)"/\1/') || true
  echo "${value:-$3}"
}

# First run: the web pages accept no login until a password exists, so the admin password is made
# here, set through deckhost itself (from working folder $1, data folder $2) and shown once on
# this terminal only (never logged or kept), once deckhost has written it to disk. When standard
# output goes to a file, the controlling terminal is used, and without one no password is made
# (set one later with --set-password). The check and the setting hold a lock on the config
# folder, so two first runs at once make one password, not two.
run_first_password() {
  local work=$1 data=$2 tty_out admin_password lock
  exec {lock}<"$data/config"
  flock "$lock"
  if grep -qE "^htAdminPass='[^']+'" "$data/config/htaccess.cfg" 2>/dev/null; then
    exec {lock}<&-
    return 0
  fi
  if [[ -t 1 ]]; then
    tty_out=/dev/stdout
  elif { : >/dev/tty; } 2>/dev/null; then
    tty_out=/dev/tty
  else
    exec {lock}<&-
    echo "run.sh: no terminal to show a first web password on; set one with:" \
      "(cd $work && $run_bin/deckhost --set-password admin)" >&2
    return 0
  fi
  # printf is the shell's own, so the password never shows in a process's arguments.
  admin_password="$(head -c 12 /dev/urandom | base64 | tr '+/' '-_')"
  if ! (cd "$work" && printf '%s\n' "$admin_password" | "$run_bin/deckhost" --set-password admin)
  then
    exec {lock}<&-
    echo "run.sh: could not set the initial web admin password (see above)" >&2
    exit 1
  fi
  exec {lock}<&-
  printf '\nWeb login: user name admin, password %s\n' "$admin_password" >"$tty_out"
  printf 'This password is shown once only; note it now (change it on the Setup page).\n\n' \
    >"$tty_out"
}

# The mixing engine's address as mixlogic's store in data folder $1 keeps it (README.md,
# "Connecting real hardware").
run_engine_address() {
  local addr
  addr=$(grep -oE '<engine_addr v="[^"]*"' "$1/config/acl_cfg.xml" 2>/dev/null | tail -n 1 |
         sed -E 's/.*v="([^"]*)"/\1/') || true
  if [[ -n $addr ]]; then
    echo "$addr (general/engine_addr in $1/config/acl_cfg.xml)"
  else
    echo "none set: mixlogic talks to no engine until general/engine_addr in" \
      "$1/config/acl_cfg.xml names one"
  fi
}

# Where to look, before the start, for working folder $1 and data folder $2.
run_print_places() {
  local work=$1 data=$2
  echo "Working folder: $work"
  echo "Settings: $data/config/host_cfg.xml   Logs: $data/logs/ (deckhost), $data/log/ (mixlogic)"
  echo "Mixing engine: $(run_engine_address "$data")"
  if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
    echo "Screen: a window on the display (or offscreen when it cannot open one: see the log)"
  else
    echo "Screen: no display here, so offscreen; the screenshot page shows it"
  fi
}

# Whether pid $1 is still running (a zombie not yet reaped counts as ended).
alive() {
  local stat
  [[ -n $1 ]] && stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [[ ${stat:0:1} != Z ]]
}

# What deckhost logged into data folder $1's logs since the file $2 was made (each start opens a
# new log file).
run_log_since() {
  find "$1/logs" -maxdepth 1 -name '*.log' -newer "$2" -exec cat {} + 2>/dev/null || true
}

# Waits up to $3 seconds for deckhost (pid $1, data folder $2, started after the file $4 was
# made) to report that it is up, and prints the report. False when it did not in time, or ended.
run_wait_ready() {
  local pid=$1 data=$2 until=$((SECONDS + $3)) mark=$4 line
  while ((SECONDS < until)); do
    line=$(run_log_since "$data" "$mark" | grep -F 'host: ready:' | tail -n 1) || true
    if [[ -n $line ]]; then
      echo "${line#*host: ready: }"
      return 0
    fi
    alive "$pid" || return 1
    sleep 0.1
  done
  return 1
}

# What deckhost's report $1 says, for people: the web pages when they are up, else the error.
run_print_ready() {
  local report=$1 web can plog engine port
  web=${report#web pages }
  web=${web%%; CAN interfaces *}
  can=${report#*; CAN interfaces }
  can=${can%%; protocol log *}
  plog=${report#*; protocol log }
  plog=${plog%%; engine link: *}
  engine=${report#*; engine link: }
  if [[ $web == "on port "* ]]; then
    port=${web#on port }
    port=${port%% *}
    # The pages share one frame with the navigation; /setup and /log are the places to start.
    echo "Web pages: http://127.0.0.1:$port/setup (log in as admin), http://127.0.0.1:$port/log"
    echo "Screenshot: http://127.0.0.1:$port/screenshot   (deckhost listens $web)"
  else
    echo "run.sh: error: the web server is $web; deckhost keeps trying, and its log says when" \
      "the port is free" >&2
  fi
  echo "CAN interfaces: $can"
  echo "Protocol log: $plog"
  echo "Engine link: $engine"
}

run_main() {
  local work=$run_root/run data settings mark report deckhost_pid status=0
  case ${1-} in
    "") ;;
    -h | --help) run_usage; exit 0 ;;
    *) printf 'run.sh: unknown option %s\n\n' "'$1'" >&2; run_usage >&2; exit 2 ;;
  esac
  # shellcheck disable=SC2119 # the options are this script's own, not targets
  run_build
  run_prepare_folder "$work"
  data=$(run_data_folder "$work")
  mkdir -p "$data/config" "$data/logs" "$data/user"
  settings=$data/config/host_cfg.xml
  run_settings_default "$settings" http.port=8090
  # Twelve channels on three four-strip fader modules (CAN addresses 1:0 to 1:2), so the screen
  # shows its strips before any module is plugged in; the modules' capture mode or the file
  # itself changes the assignment later.
  [[ -e $data/config/channels.cfg ]] ||
    printf "fader='1:0 1,2,3,4'\nfader='1:1 5,6,7,8'\nfader='1:2 9,10,11,12'\n" \
      >"$data/config/channels.cfg"
  run_first_password "$work" "$data"
  run_print_places "$work" "$data"

  mark=$(mktemp)
  # deckhost is a child here, so that its report can be awaited. A child of a shell without job
  # control ignores SIGINT, so Ctrl-C (and SIGTERM) reach it from here as SIGTERM, which it takes
  # as the same request to stop.
  trap 'kill -TERM "$deckhost_pid" 2>/dev/null' INT TERM HUP
  (cd "$work" && exec "$run_bin/deckhost") &
  deckhost_pid=$!
  if report=$(run_wait_ready "$deckhost_pid" "$data" "$run_ready_seconds" "$mark"); then
    run_print_ready "$report"
    echo "Stop it with Ctrl-C."
  elif alive "$deckhost_pid"; then
    echo "run.sh: deckhost has not reported that it is up within $run_ready_seconds s; see" \
      "$data/logs/. Stop it with Ctrl-C." >&2
  fi
  rm -f "$mark"
  # wait returns early when a trapped signal comes: deckhost is waited for until it has ended.
  while :; do
    wait "$deckhost_pid" && status=0 || status=$?
    kill -0 "$deckhost_pid" 2>/dev/null || break
  done
  if ((status != 0)); then
    echo "run.sh: deckhost ended with exit status $status (what it said is above; its log is in" \
      "$data/logs/)" >&2
  fi
  exit "$status"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  run_main "$@"
fi
