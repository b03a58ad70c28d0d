# A private desktop for end-to-end scripts (sourced), run as root: a desktop
# user in a private copy of /etc, an X server with that user's session bus, a
# notification daemon, a bus monitor and a tray watcher; a private cupsd with
# CUPS's stock policy; the print-server fixture on port 9164 (so inside
# scripts/in-netns) publishing the per-job printer "Desk"; and the real client
# service from a copy of the build's install folder, started as root, whose
# user context service runs as the desktop user on that desktop.
#
# desktop_rig_start <tag> <second user> "$@" (the script's own arguments, with
# which it is run again in a mount namespace of its own) does all of it, and
# checks that the user context service runs as the desktop user and that the
# deployment installed the queue, said so in a balloon and shows a tray icon;
# <tag> names the run's temporary folders, <second user> ("" for none) is a
# name kept free in the private /etc for the script to add. It leaves:
#   build, tool (the desktop test tool), work (the run's folder, the current
#   folder is its install), private_etc, system_share (the system's data
#   folder the client sees first), user, group, uid, extra_gid, home (the
#   desktop user, its extra group, its ids and home), user2 and uid2_wanted
#   (the second user's name and the id kept free for it), rt, bus, display
#   (the user's runtime folder, session bus and X display), queue (the
#   deployed queue), client_pid, pids (what is ended with the run: append to
#   it), CUPS_SERVER and the helpers below. On exit, pass or fail, everything
#   the rig started is ended and its folders, users and /etc are gone.

# How long the client may take to start: its own bound for a slow user
# context service, with room for a busy machine.
client_start_limit=150
. "$(dirname "${BASH_SOURCE[0]}")/test_lib.sh"
. "$(dirname "${BASH_SOURCE[0]}")/../cups/private_cupsd.sh"

skip() {
  echo "SKIP: $*"
  exit 77
}

fail() {
  echo "FAIL: $*"
  for f in client.log monitor.log tray.log printserver.log; do
    [ -f "$work/$f" ] && { echo "--- $f"; tail -n 60 "$work/$f"; }
  done
  for f in "$work"/install/standin/consoles/*.log "$work"/install/standin/users/*/AppData/Local/ZentrelNimbraPrintClient/data/logs/usercontextservice.log; do
    [ -f "$f" ] && { echo "--- $f"; tail -n 60 "$f"; }
  done
  exit 1
}

desktop_rig_start() {
  local tag=$1 second=$2
  shift 2
  [ "$(id -u)" -eq 0 ] || skip "needs root (a second user and the client service's own rights)"
  export PATH="$PATH:/usr/sbin:/sbin"
  local needed
  for needed in Xvfb dbus-daemon dbus-monitor dunst xdotool gdbus cupsd lpadmin lp setpriv curl flock; do
    command -v "$needed" >/dev/null 2>&1 || skip "$needed is not installed"
  done
  [ -x "$build/install/nimbra-print-client" ] || skip "no install folder in $build"
  tool="$build/testing/desktop/nimbra-test-desktop-tool"
  local entered
  entered="NIMBRA_$(tr 'a-z-' 'A-Z_' <<<"$tag")_PRIVATE_ETC"
  if [ -z "${!entered:-}" ]; then
    exec unshare --mount --propagation private -- env "$entered=1" "$0" "$@"
  fi
  # The clean-up is in place before anything it ends exists; a signal ends
  # the script through it too.
  work="" private_etc="" etc_bound=false pids=() client_pid=""
  trap desktop_rig_cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM HUP
  desktop_rig_private_etc "$tag" "$second"
  desktop_rig_work "$tag"
  desktop_rig_desktop
  desktop_rig_print_system
  desktop_rig_client
}

# The desktop user and its groups exist only in a private copy of /etc, with
# ids of this run's own (from its process id, unique on the machine while it
# runs): the user context service finds a sign-in dialog open by the user's
# processes, so another run's dialog (another build folder's suite) must not
# belong to the same user. The copy lacks the group that may read the master
# token: the client service, as root, makes it itself, as on a machine where
# nobody made it by hand.
desktop_rig_private_etc() {
  local tag=$1
  user=nimbra-desk
  group=nimbra-desk-extra
  user2=$2
  private_etc=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-$tag-etc-XXXXXX") || fail "no temporary folder"
  cp -a /etc "$private_etc/etc"
  sed -i '/^nimbra-token:/d' "$private_etc/etc/group" "$private_etc/etc/gshadow"
  local drop="/^$user:/d; /^$group:/d"
  [ -n "$user2" ] && drop+="; /^$user2:/d"
  sed -i "$drop" "$private_etc"/etc/{passwd,shadow,group,gshadow}
  mount --bind "$private_etc/etc" /etc || skip "no private /etc can be mounted here"
  etc_bound=true
  uid=$((60000000 + $$))
  extra_gid=$((uid + 10000000))
  uid2_wanted=""
  local ids="$uid or $extra_gid"
  if [ -n "$user2" ]; then
    uid2_wanted=$((uid + 20000000))
    ids="$uid, $extra_gid or $uid2_wanted"
  fi
  if getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null || getent group "$extra_gid" >/dev/null ||
    { [ -n "$uid2_wanted" ] && { getent passwd "$uid2_wanted" >/dev/null || getent group "$uid2_wanted" >/dev/null; }; }; then
    skip "the ids $ids are taken on this machine"
  fi
  home="$private_etc/home"
  mkdir -m 700 "$home" && chown "$uid:$uid" "$home"
  echo "$user:x:$uid:$uid::$home:/bin/sh" >>/etc/passwd
  echo "$user:!:1::::::" >>/etc/shadow
  echo "$user:x:$uid:" >>/etc/group
  echo "$group:x:$extra_gid:$user" >>/etc/group
  printf '%s:!::\n' "$user" "$group" >>/etc/gshadow
  chmod 755 "$private_etc"
}

desktop_rig_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/nimbra-$1-XXXXXX") || fail "no temporary folder"
  chmod 755 "$work"
  # The client service's own home, where nothing of another test meets it, and
  # the system's data folder where it registers the link handler for every user.
  export HOME="$work/root-home" XDG_CONFIG_HOME="$work/root-home/.config" XDG_DATA_HOME="$work/root-home/.local/share" \
    XDG_CACHE_HOME="$work/root-home/.cache" XDG_STATE_HOME="$work/root-home/.local/state"
  system_share="$work/system-share"
  export XDG_DATA_DIRS="$system_share:/usr/local/share:/usr/share"
  mkdir -p "$HOME"
}

desktop_rig_cleanup() {
  trap '' INT TERM HUP
  [ -n "$client_pid" ] && kill -TERM "$client_pid" 2>/dev/null && wait "$client_pid" 2>/dev/null
  local p exe cmd
  if [ -n "$work" ]; then
    # The programs the client started are nobody's children here: they are
    # found by the work folder in their path or command line.
    for p in $(ls /proc | grep -E '^[0-9]+$'); do
      [ "$p" = "$$" ] && continue
      exe=$(readlink "/proc/$p/exe" 2>/dev/null) || continue
      cmd=$(tr '\0' ' ' 2>/dev/null <"/proc/$p/cmdline")
      case "$exe $cmd" in *"$work"*) kill -TERM "$p" 2>/dev/null ;; esac
    done
  fi
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  stop_private_cupsd
  [ -n "$work" ] && rm -rf "$work"
  $etc_bound && umount /etc 2>/dev/null
  [ -n "$private_etc" ] && rm -rf "$private_etc"
}

# The user's programs get the user's own XDG folders, not the client's.
user_env() {
  echo HOME="$1" XDG_CONFIG_HOME="$1/.config" XDG_DATA_HOME="$1/.local/share" XDG_CACHE_HOME="$1/.cache" \
    XDG_STATE_HOME="$1/.local/state"
}
# as_user <command...>: the command as the desktop user, on its desktop.
as_user() {
  # shellcheck disable=SC2046
  setpriv $(as_user_args) "$@"
}
# as_user_exec <command...>: the same in place of the shell, for a background
# job: a function run in the background is a subshell of its own, which exec
# replaces, and setpriv and env exec too: the job's PID is the command's.
as_user_exec() {
  # shellcheck disable=SC2046
  exec setpriv $(as_user_args) "$@"
}
as_user_args() {
  echo --reuid="$uid" --regid="$(id -g "$user")" --init-groups env $(user_env "$home") XDG_RUNTIME_DIR="$rt" \
    DISPLAY="$display" DBUS_SESSION_BUS_ADDRESS="$bus"
}

# The X server, the user's session bus, notifications and the tray's host.
desktop_rig_desktop() {
  rt="$work/run-user"
  mkdir -p "$rt"
  chown "$user" "$rt"
  chmod 700 "$rt"
  # Only the abstract socket: a socket file would leave /tmp/.X11-unix behind.
  Xvfb -displayfd 3 -nolisten tcp -nolisten unix -noreset -screen 0 1280x1024x24 3>"$work/display" >/dev/null 2>&1 &
  pids+=($!)
  eventually 20 test -s "$work/display" || fail "Xvfb announced no display"
  display=":$(head -n1 "$work/display")"
  bus="unix:path=$rt/bus"
  as_user_exec dbus-daemon --session --address="$bus" --nofork --nopidfile >/dev/null 2>&1 &
  pids+=($!)
  eventually 20 test -S "$rt/bus" || fail "the session bus did not start"
  as_user_exec dbus-monitor "interface='org.freedesktop.Notifications'" >"$work/monitor.log" 2>&1 &
  pids+=($!)
  as_user_exec dunst >/dev/null 2>&1 &
  pids+=($!)
  # The tray's host: a status-notifier watcher of our own on the session bus.
  as_user_exec "$tool" tray-watcher >"$work/tray.log" 2>&1 &
  pids+=($!)
  eventually 20 grep -qx ready "$work/tray.log" || fail "the tray watcher did not start"
}

desktop_rig_print_system() {
  start_private_cupsd "$work/cups" stock || fail "cupsd did not start"
  "$build/testing/printserver/nimbra-test-print-server" -port=9164 -documents="$work/received" \
    -printers='[{"name":"Desk","description":"Hall","authMode":"per-job"}]' >"$work/printserver.log" 2>&1 &
  pids+=($!)
  eventually 20 curl -sk -o /dev/null https://127.0.0.1:9164/ || fail "the print server did not start"
}

# The install folder, as the installer leaves it, and the desktop's session;
# the installer's step, the client service started, and what it must have
# done by then.
desktop_rig_client() {
  cp -a "$build/install" "$work/install"
  rm -rf "$work/install/standin" "$work/install/data/config" "$work/install/data/.key.dat" "$work/install/received"
  mkdir -p "$work/install/standin/registry"
  printf '{"SOFTWARE\\\\Zentrel Nimbra Print Client": {"InstallPath": "%s"}}\n' "$work/install" \
    >"$work/install/standin/registry/HKEY_LOCAL_MACHINE.json"
  cat >"$work/install/standin/sessions.json" <<JSON
[{"id": 1, "name": "Console", "user": "$user", "state": 0,
  "environment": {"DISPLAY": "$display", "DBUS_SESSION_BUS_ADDRESS": "$bus", "XDG_RUNTIME_DIR": "$rt",
                  "GDK_BACKEND": "x11", "NO_AT_BRIDGE": "1", "GSETTINGS_BACKEND": "memory"}}]
JSON

  cd "$work/install" || fail "no install folder in $work"
  ./nimbra-print-client -dataDir="$work/install/data" -serverHost=127.0.0.1 -runService=false >/dev/null 2>&1 ||
    fail "the installer's step failed"
  ./nimbra-print-client -dataDir="$work/install/data" -cloudPrintEnabled=false -lognotimestamps >"$work/client.log" 2>&1 &
  client_pid=$!

  # The user context service runs as the desktop user, on that desktop.
  # The client waits for the user context service up to its own bound (10 s
  # for its start, then a minute of retries), and then starts without it; its
  # tray's start took 53 s in a run beside a saturated disk.
  eventually "$client_start_limit" grep -q "Nimbra Print client started." "$work/client.log" ||
    fail "the client did not start"
  local ucs token_gid
  ucs=$(ucs_pid | head -n1)
  [ -n "$ucs" ] || fail "no user context service runs"
  [ "$(awk '/^Uid:/ {print $2}' "/proc/$ucs/status")" = "$uid" ] || fail "the user context service is not $user"
  awk '/^Groups:/' "/proc/$ucs/status" | grep -qw "$extra_gid" || fail "the user context service lacks $user's groups"
  token_gid=$(getent group nimbra-token | cut -d: -f3)
  [ -n "$token_gid" ] || fail "the client service did not make the group nimbra-token"
  awk '/^Groups:/' "/proc/$ucs/status" | grep -qw "$token_gid" || fail "the user context service lacks the group nimbra-token"
  tr '\0' '\n' <"/proc/$ucs/environ" | grep -qx "DISPLAY=$display" || fail "the user context service has no DISPLAY"
  tr '\0' '\n' <"/proc/$ucs/environ" | grep -qx "CUPS_SERVER=$CUPS_SERVER" || fail "the user context service lost CUPS_SERVER"

  # The deployment installed the queue and said so in a balloon.
  eventually 60 has_queue || fail "the deployment installed no queue"
  queue=$(queue_of)
  eventually 30 grep -q 'member=Notify' "$work/monitor.log" || fail "no balloon reached the notification service"
  eventually 30 grep -q '^item ' "$work/tray.log" || fail "no tray icon registered with the watcher"
  local item_sender item_arg item_dest item_path
  read -r _ item_sender item_arg < <(grep -m1 '^item ' "$work/tray.log")
  case "$item_arg" in /*) item_dest=$item_sender item_path=$item_arg ;; *) item_dest=$item_arg item_path=/StatusNotifierItem ;; esac
  as_user gdbus call --session --dest "$item_dest" --object-path "$item_path" \
    --method org.freedesktop.DBus.Properties.Get org.kde.StatusNotifierItem Status 2>&1 | grep -q Active ||
    fail "the tray icon's item does not answer as active"
}

# ---- helpers of the scripts' jobs
# ucs_pid: the running user context services' processes.
ucs_pid() {
  local p
  for p in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$work/install/nimbra-print-user-context-service" ] && echo "$p"
  done
}
queue_of() { lpstat -e 2>/dev/null | grep -m1 '^Desk'; }
has_queue() { [ -n "$(queue_of)" ]; }
# dialog_shown: a sign-in dialog shows on the desktop; sets window to it.
# Searched again until found: a search that meets a window closing while it
# reads the tree ends with an X error (BadWindow), which --sync does not outlast.
window=""
dialog_shown() {
  window=$(DISPLAY="$display" xdotool search --onlyvisible --name '^Sign In$' 2>/dev/null | head -n1)
  [ -n "$window" ]
}
# The page's scripts put the focus on the user name once its texts are in;
# a focused field draws its ring (the primary green at a quarter over white),
# which nothing else on the page has.
ring_count() { DISPLAY="$display" "$tool" count-colour "$window" c9eac9 6; }
focused() { [ "$(ring_count)" -gt 0 ]; }
# has_document <file>: the print server holds a document with the file's bytes.
has_document() {
  local f
  for f in "$work"/received/job-*; do cmp -s "$1" "$f" && return 0; done
  return 1
}
# sign_in <user>: types the credentials into the dialog on the desktop.
sign_in() {
  eventually 60 dialog_shown || fail "no sign-in dialog appeared on the desktop ($1)"
  DISPLAY="$display" xdotool windowfocus --sync "$window" 2>/dev/null
  eventually 60 focused || fail "the sign-in page never put the focus on the user name ($1)"
  DISPLAY="$display" xdotool type --delay 30 "$1"
  DISPLAY="$display" xdotool key Tab
  DISPLAY="$display" xdotool type --delay 30 "pw-1"
  DISPLAY="$display" xdotool key Return
}
# dialog_pid: the running sign-in dialog's process.
dialog_pid() {
  local p
  for p in $(ls /proc | grep -E '^[0-9]+$'); do
    [ "$(readlink "/proc/$p/exe" 2>/dev/null)" = "$work/install/authprompt" ] && echo "$p"
  done
}
no_dialog() { [ -z "$(dialog_pid)" ]; }
# start_client: the client service started again, its log appended to.
start_client() {
  ./nimbra-print-client -dataDir="$work/install/data" -cloudPrintEnabled=false -lognotimestamps >>"$work/client.log" 2>&1 &
  client_pid=$!
}
