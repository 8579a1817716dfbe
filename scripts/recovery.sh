#!/usr/bin/env bash
# Measures how long supervised reporters take to be current again after a restart of the
# server: N reporters (50 by default), each run by a loop that starts `client` again 2
# seconds after it ends (brellix-report@.service's Restart=always, RestartSec=2s), report to
# a server that is handed its listening socket as brellix.socket hands it over (descriptor 3,
# LISTEN_PID, LISTEN_FDS); the socket stays open across the restart, which ends the main
# process only (KillMode=process). Prints, per round, the seconds from the restart until all
# N are current in the new table (stat_exporter --once, polled every 0.1 s).
#   Usage: scripts/recovery.sh [BUILD-DIR] [REPORTERS] [ROUNDS]
# Runs on loopback with a key and port of its own, ends every process it started and removes
# the segment.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
reporters=${2:-50}
rounds=${3:-3}
for program in server/Brellix client/client exporter/stat_exporter; do
    [ -x "$build/$program" ] || { echo "no $build/$program: build first (cmake --build $build)" >&2; exit 1; }
done

key=$((40000 + RANDOM))
while ipcs -m | awk -v k="$(printf '0x%08x' "$key")" 'tolower($1) == k { f = 1 } END { exit !f }'; do
    key=$((40000 + RANDOM))
done
# Ports are tried below the ephemeral range, where no outgoing connection takes one.
ephemeral=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
port=
tmp=$(mktemp -d)
groups=()
holder=
cleanup() {
    for pgid in "${groups[@]}"; do kill -TERM -- "-$pgid" 2>/dev/null || true; done
    [ -n "$holder" ] && kill -TERM "$holder" 2>/dev/null
    wait 2>/dev/null || true
    ipcrm -M "$key" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

# The socket unit and the service in one: holds the listening socket, starts the server
# with it, and on SIGHUP ends the server's main process (SIGTERM) and starts it again. On
# SIGTERM it ends the server's main process and then the workers it left (its process group).
cat >"$tmp/holder.pl" <<'EOF'
use strict;
use warnings;
use Socket;
use POSIX ();
# Descriptors up to 3 stay open across exec: the listening socket is the server's.
$^F = 3;
my ($port, $log, @server) = @ARGV;
socket(my $listener, AF_INET, SOCK_STREAM, 0) or die "socket: $!";
setsockopt($listener, SOL_SOCKET, SO_REUSEADDR, 1) or die "setsockopt: $!";
bind($listener, sockaddr_in($port, inet_aton("127.0.0.1"))) or die "bind: $!";
listen($listener, 4096) or die "listen: $!";
my $main;
sub start {
    $main = fork() // die "fork: $!";
    return if $main;
    open(STDERR, ">>", $log) or die;
    POSIX::dup2(fileno($listener), 3) or die "dup2: $!";
    $ENV{LISTEN_PID} = $$;
    $ENV{LISTEN_FDS} = 1;
    exec(@server) or die "exec: $!";
}
my $restart = 0;
my $stop = 0;
$SIG{HUP} = sub { $restart = 1; };
$SIG{TERM} = sub { $stop = 1; };
start();
print "started\n";
STDOUT->flush();
until ($stop) {
    sleep 1;
    if ($restart) {
        $restart = 0;
        kill 'TERM', $main;
        waitpid($main, 0);
        start();
    }
}
kill 'TERM', $main;
waitpid($main, 0);
$SIG{TERM} = 'IGNORE';
kill 'TERM', -$$;
EOF
current() { "$build/exporter/stat_exporter" -k "$key" --once 2>/dev/null | grep -c '^stat_up{.*} 1$' || true; }
now() { echo $(($(date +%s%N) / 1000000)); }   # milliseconds
seconds() { awk -v ms="$1" 'BEGIN { printf "%.1f", ms / 1000 }'; }
wait_all() {  # wait_all LIMIT-SECONDS: until all reporters are current; prints the seconds
    local start limit=$1
    start=$(now)
    while [ "$(current)" -lt "$reporters" ]; do
        if [ $(($(now) - start)) -gt $((limit * 1000)) ]; then echo "timeout"; return 1; fi
        sleep 0.1
    done
    seconds $(($(now) - start))
}

# The holder on a free port: one that it can bind, tried, not guessed.
for _ in $(seq 20); do
    port=$((10000 + RANDOM % (ephemeral - 10000)))
    setsid perl "$tmp/holder.pl" "$port" "$tmp/server.log" "$build/server/Brellix" -k "$key" \
        >"$tmp/holder.out" 2>"$tmp/holder.err" &
    holder=$!
    while kill -0 "$holder" 2>/dev/null && ! grep -qs started "$tmp/holder.out"; do sleep 0.1; done
    grep -qs started "$tmp/holder.out" && break
    wait "$holder" 2>/dev/null || true
    holder=
done
[ -n "$holder" ] || { echo "no port to listen on: $(cat "$tmp/holder.err")" >&2; exit 1; }
for i in $(seq "$reporters"); do
    # shellcheck disable=SC2016 # expanded by the loop's own shell
    setsid bash -c 'while :; do "$0" -h 127.0.0.1 -p "$1" -n "$2" -v "$3" 2>/dev/null; sleep 2; done' \
        "$build/client/client" "$port" "reporter$i" "values of $i" &
    groups+=($!)
done
echo "key $key, port $port, $reporters reporters, $rounds rounds"
echo "first start: all current after $(wait_all 60) s"
for round in $(seq "$rounds"); do
    t0=$(now)
    kill -HUP "$holder"
    # The new server empties the table at its start: wait until it has (count drops).
    while [ "$(current)" -ge "$reporters" ]; do sleep 0.05; done
    left=$(wait_all 120)
    echo "round $round: all $reporters current again $(seconds $(($(now) - t0))) s after the restart ($left s after the table emptied)"
done
