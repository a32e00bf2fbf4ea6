#!/usr/bin/env bash
# The time from "Abrir VeldroBot" with an address that refuses the connection (https://127.0.0.1:9)
# to the panel's failure sentence on screen, in the real program on a private Xvfb display and
# D-Bus session (no keyring), as a person would see it: the panel folds while it connects and
# unfolds with the sentence; a watcher reads the window's geometry (xwininfo) every few
# milliseconds to see the fold, and the status line, read from screenshots, counts as shown once
# the fold was seen and it holds more light pixels than the initial sentence.
#   bench/refused_address_bench.sh [PROGRAM] [ROUNDS]
set -euo pipefail
program=${1:-build/release/src/veldro-ruvo}
rounds=${2:-3}
for tool in Xvfb xdotool xwininfo import convert dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "refused_address_bench: $tool is missing" >&2; exit 2; }
done

one_round() {
  local root display xvfb app win base t0 light now folded watcher seen geometry height open_height
  root=$(mktemp -d)
  mkdir -p "$root"/{home,config,cache,run,data/com.veldro.ruvo}
  chmod 700 "$root/run" "$root/data/com.veldro.ruvo"
  printf %s "https://127.0.0.1:9/" >"$root/data/com.veldro.ruvo/console-url"
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1512x982x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  read -r -t 10 display <&"$fd" || { kill "$xvfb"; return 1; }
  export DISPLAY=":$display"
  HOME=$root/home XDG_DATA_HOME=$root/data XDG_CONFIG_HOME=$root/config \
    XDG_CACHE_HOME=$root/cache XDG_RUNTIME_DIR=$root/run \
    dbus-run-session -- "$program" >/dev/null 2>&1 &
  app=$!
  win=
  for _ in $(seq 1 300); do
    win=$(xdotool search --onlyvisible --name VeldroBot 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  if [ -z "$win" ]; then kill "$app" "$xvfb"; rm -rf "$root"; return 1; fi
  sleep 2
  eval "$(xdotool getwindowgeometry --shell "$win")"
  # Expanded from the keyboard, the key typed, as the end-to-end test does.
  xdotool mousemove $((X + 20)) $((Y + 12))
  sleep 0.5
  xdotool key Tab Return
  sleep 2
  eval "$(xdotool getwindowgeometry --shell "$win")"
  xdotool mousemove $((X + 472)) $((Y + 119)) click 1
  sleep 1
  xdotool type --delay 60 "acme-access-0123"
  sleep 2
  status_light() {
    import -window "$win" png:- 2>/dev/null |
      convert png:- -crop 420x16+20+242 -colorspace gray -threshold 50% -format "%[fx:mean]" info: 2>/dev/null || echo 0
  }
  base=$(status_light)
  # Folded: the window is lower than the open panel, or not shown at all. A fold shorter than a
  # screenshot is seen all the same.
  height_of() { awk '/^  Height:/ {print $2}' <<<"$1"; }
  open_height=$(height_of "$(xwininfo -id "$win")")
  folded=$root/folded
  (
    while :; do
      geometry=$(xwininfo -id "$win" 2>/dev/null) || { sleep 0.005; continue; }
      height=$(height_of "$geometry")
      if grep -q 'Map State: IsViewable' <<<"$geometry" && [ "${height:-0}" -ge "$open_height" ]; then
        sleep 0.005
        continue
      fi
      touch "$folded"
      break
    done
  ) &
  watcher=$!
  t0=$(date +%s%N)
  xdotool key Return
  for _ in $(seq 1 600); do
    # The fold seen before the screenshot begins: what it shows is the panel after it.
    [ -e "$folded" ] && seen=1 || seen=0
    light=$(status_light)
    now=$((($(date +%s%N) - t0) / 1000000))
    if [ "$seen" = 1 ] && awk "BEGIN{exit !($light > $base + 0.01)}"; then
      echo "$now"
      break
    fi
  done
  kill "$watcher" 2>/dev/null || true
  kill "$app" 2>/dev/null || true
  sleep 0.5
  kill "$xvfb" 2>/dev/null || true
  rm -rf "$root"
}

times=()
for round in $(seq 1 "$rounds"); do
  if ms=$(one_round) && [ -n "$ms" ]; then
    echo "round $round: the sentence showed $ms ms after Return"
    times+=("$ms")
  else
    echo "round $round: the sentence did not show" >&2
  fi
done
[ ${#times[@]} -gt 0 ] || exit 1
printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print "refused address: median " a[int((NR+1)/2)] " ms over " NR " rounds (min " a[1] ", max " a[NR] ")"}'
