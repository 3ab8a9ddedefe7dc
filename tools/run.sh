#!/usr/bin/env bash
# Builds Quenda (release) and starts it. Installs missing Debian packages first.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$(nproc)"

# First run: the web pages accept no login until a password exists, so the admin password is made
# here, set through deckhost itself and shown once on this terminal only (never logged or kept).
# The data folder follows README.md: the user data folder when config.ini is here, else here.
if [[ -f config.ini ]]; then
  data_folder="${XDG_DATA_HOME:-$HOME/.local/share}/Ossin/Halvane"
else
  data_folder="."
fi
# Shown only on a terminal: when standard output goes to a file, the controlling terminal is used,
# and without one no password is made (set one later with deckhost --set-password admin).
if [[ ! -e "$data_folder/config/htaccess.cfg" ]]; then
  if [[ -t 1 ]]; then
    tty_out=/dev/stdout
  elif { : >/dev/tty; } 2>/dev/null; then
    tty_out=/dev/tty
  else
    tty_out=""
    echo "run.sh: no terminal to show a first web password on; set one with:" \
      "build/release/bin/deckhost --set-password admin" >&2
  fi
  if [[ -n "$tty_out" ]]; then
    # printf is the shell's own, so the password never shows in a process's arguments.
    admin_password="$(head -c 12 /dev/urandom | base64 | tr '+/' '-_')"
    if ! printf '%s\n' "$admin_password" | build/release/bin/deckhost --set-password admin; then
      echo "run.sh: could not set the initial web admin password" >&2
      exit 1
    fi
    printf '\nWeb login: user name admin, password %s\n' "$admin_password" >"$tty_out"
    printf 'This password is shown once only; note it now (change it on the Setup page).\n\n' \
      >"$tty_out"
    unset admin_password
  fi
fi

exec build/release/bin/deckhost "$@"
