# A private smbd for end-to-end scripts (sourced): a standalone server on a
# free loopback port with one printable share, "prn", open to guests, whose
# print command copies each spooled job into an output folder (and "warm",
# which its start prints to once).

. "$(dirname "${BASH_SOURCE[0]}")/../shell/test_lib.sh"

# start_private_smbd <work dir>: starts smbd with every file below <work dir>
# and exports SMB_PORT and SMB_OUT (the folder the jobs land in); sets
# smbd_pid. Fails when smbd is missing or does not listen within 10 seconds.
start_private_smbd() {
  local dir=$1 smbd_bin port
  smbd_bin=$(command -v smbd || echo /usr/sbin/smbd)
  [ -x "$smbd_bin" ] || return 1
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])') || return 1
  mkdir -p "$dir"/{lock,state,cache,private,run,ncalrpc,binddns,log,spool,out,warm-out}
  # Jobs are spooled and copied as the guest account.
  chmod 755 "$dir"
  chmod 1777 "$dir/spool" "$dir/out" "$dir/warm-out"
  cat >"$dir/smb.conf" <<CONF
[global]
  server role = standalone server
  smb ports = $port
  interfaces = 127.0.0.1
  bind interfaces only = yes
  disable netbios = yes
  map to guest = Bad User
  guest account = nobody
  load printers = no
  printcap name = /dev/null
  disable spoolss = yes
  lock directory = $dir/lock
  state directory = $dir/state
  cache directory = $dir/cache
  private dir = $dir/private
  pid directory = $dir/run
  ncalrpc dir = $dir/ncalrpc
  binddns dir = $dir/binddns
  log file = $dir/log/log.%m
  log level = 1
[prn]
  path = $dir/spool
  printable = yes
  guest ok = yes
  printing = bsd
  print command = /bin/cp %s $dir/out/; /bin/rm -f %s
  lpq command = /bin/true
  lprm command = /bin/true
[warm]
  path = $dir/spool
  printable = yes
  guest ok = yes
  printing = bsd
  print command = /bin/cp %s $dir/warm-out/; /bin/rm -f %s
  lpq command = /bin/true
  lprm command = /bin/true
CONF
  # A session of its own: smbd ends its whole process group when it stops.
  # The helpers it starts for named pipes (samba-dcerpcd, rpcd_*, samba-bgqd)
  # leave that group; they inherit the marker by which stop_private_smbd finds them.
  NIMBRA_PRIVATE_SMBD="$dir" setsid "$smbd_bin" --foreground --no-process-group --debug-stdout \
    --configfile="$dir/smb.conf" >"$dir/log/smbd.out" 2>&1 &
  smbd_pid=$!
  smbd_marker="NIMBRA_PRIVATE_SMBD=$dir"
  wait_started "$smbd_pid" "$dir/log/smbd.out" smbd '(exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null' || return 1
  # smbd opens a print file through its spoolss service, whose helper
  # processes it starts at the first print; on a busy machine that start
  # outlasts the 10 s in which CUPS's smb back end must open the file. One
  # print to a share of its own ("warm"), given a minute, has them running
  # before any test prints.
  echo warm-up >"$dir/warm-up"
  if ! eventually 60 sh -c "smbclient //127.0.0.1/warm -p $port -N -c 'print $dir/warm-up' >'$dir/log/warm-up.out' 2>&1" ||
    ! eventually 60 sh -c "ls '$dir/warm-out' | grep -q ."; then
    echo "smbd did not print its first job:"
    cat "$dir/log/warm-up.out"
    return 1
  fi
  export SMB_PORT=$port SMB_OUT="$dir/out"
}

# stop_private_smbd: ends smbd (and the workers of its process group), then
# the helpers it started, and waits for them (up to 10 seconds, then kills).
stop_private_smbd() {
  if [ -n "${smbd_pid:-}" ]; then
    kill -TERM "$smbd_pid" 2>/dev/null
    wait "$smbd_pid" 2>/dev/null
    smbd_pid=""
  fi
  [ -n "${smbd_marker:-}" ] || return 0
  local pids _
  for _ in $(seq 1 100); do
    pids=$(grep -lzxF "$smbd_marker" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3)
    [ -n "$pids" ] || break
    # shellcheck disable=SC2086
    kill -TERM $pids 2>/dev/null
    sleep 0.1
  done
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null
  smbd_marker=""
}
