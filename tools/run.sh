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
# tools/demo.sh sources this file for the same steps (nothing runs when it is sourced).
set -euo pipefail

run_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
run_bin=$run_root/build/release/bin

run_build() {
  (
    cd "$run_root"
    tools/install-deps.sh
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
    cmake --build build/release -j "$(nproc)"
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
# this terminal only (never logged or kept). When standard output goes to a file, the controlling
# terminal is used, and without one no password is made (set one later with --set-password).
run_first_password() {
  local work=$1 data=$2 tty_out admin_password
  [[ -e $data/config/htaccess.cfg ]] && return 0
  if [[ -t 1 ]]; then
    tty_out=/dev/stdout
  elif { : >/dev/tty; } 2>/dev/null; then
    tty_out=/dev/tty
  else
    echo "run.sh: no terminal to show a first web password on; set one with:" \
      "(cd $work && $run_bin/deckhost --set-password admin)" >&2
    return 0
  fi
  # printf is the shell's own, so the password never shows in a process's arguments.
  admin_password="$(head -c 12 /dev/urandom | base64 | tr '+/' '-_')"
  if ! (cd "$work" && printf '%s\n' "$admin_password" | "$run_bin/deckhost" --set-password admin)
  then
    echo "run.sh: could not set the initial web admin password" >&2
    exit 1
  fi
  printf '\nWeb login: user name admin, password %s\n' "$admin_password" >"$tty_out"
  printf 'This password is shown once only; note it now (change it on the Setup page).\n\n' \
    >"$tty_out"
}

# Where to look, for working folder $1, data folder $2 and web port $3.
run_print_places() {
  local work=$1 data=$2 port=$3
  echo "Working folder: $work"
  echo "Settings: $data/config/host_cfg.xml   Logs: $data/logs/ (deckhost), $data/log/ (mixlogic)"
  # The pages share one frame with the navigation; /setup and /log are the places to start.
  echo "Web pages: http://127.0.0.1:$port/setup (log in as admin), http://127.0.0.1:$port/log"
  echo "Screenshot: http://127.0.0.1:$port/screenshot"
  if [[ -n ${DISPLAY:-}${WAYLAND_DISPLAY:-} ]]; then
    echo "Screen: a window on the display (or offscreen when it cannot open one: see the log)"
  else
    echo "Screen: no display here, so offscreen; the screenshot page shows it"
  fi
}

run_main() {
  local work=$run_root/run data settings port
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
  port=$(run_setting "$settings" http.port 80)
  run_first_password "$work" "$data"
  run_print_places "$work" "$data" "$port"
  echo "Stop it with Ctrl-C."
  cd "$work"
  exec "$run_bin/deckhost" "$@"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  run_main "$@"
fi
