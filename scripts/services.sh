#!/usr/bin/env bash
# Makes PostgreSQL (127.0.0.1:5432), Redis (127.0.0.1:6379) and NATS with JetStream (127.0.0.1:4222)
# answer. A server that already answers is left alone; a missing one is installed with apt and
# started on loopback with its data in a temporary folder. Exits non-zero naming the server that
# could not be brought up.
set -uo pipefail
state="${TARVOK_SERVICES_DIR:-${TMPDIR:-/tmp}/tarvok-services}"
mkdir -p "$state"

as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }
apt_install() {
  echo "[tarvok] installing $*"
  DEBIAN_FRONTEND=noninteractive as_root apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
fail() { echo "[tarvok] $1: $2" >&2; exit 1; }

wait_for() {  # name, check-function, seconds
  local name="$1" check="$2" limit="$3" i
  for ((i = 0; i < limit * 10; i++)); do
    "$check" && return 0
    sleep 0.1
  done
  return 1
}

pg_up() {
  if command -v pg_isready >/dev/null; then pg_isready -q -h 127.0.0.1 -p 5432; else port_open 5432; fi
}
redis_up() {
  local reply
  reply="$( (exec 3<>/dev/tcp/127.0.0.1/6379 && printf 'PING\r\n' >&3 && timeout 2 head -n1 <&3) 2>/dev/null)"
  [[ "$reply" == +PONG* ]]
}
nats_info() { (exec 3<>/dev/tcp/127.0.0.1/4222 && timeout 2 head -n1 <&3) 2>/dev/null; }
nats_up() { [[ "$(nats_info)" == INFO* ]]; }
nats_has_jetstream() { [[ "$(nats_info)" == *'"jetstream":true'* ]]; }

start_postgres() {
  pg_up && return 0
  local bindir
  bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)"
  if [[ -z "$bindir" ]]; then
    apt_install postgresql || fail postgresql "apt-get install postgresql failed"
    bindir="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n1)"
  fi
  [[ -x "$bindir/initdb" ]] || fail postgresql "no initdb found under /usr/lib/postgresql"
  local data="$state/pg" run=() owner=postgres
  if [[ $(id -u) -eq 0 ]]; then
    id "$owner" >/dev/null 2>&1 || useradd --system --no-create-home "$owner"
    run=(runuser -u "$owner" --)
  fi
  mkdir -p "$data"
  [[ $(id -u) -eq 0 ]] && chown "$owner" "$data" "$state"
  if [[ ! -f "$data/PG_VERSION" ]]; then
    "${run[@]}" "$bindir/initdb" -D "$data" -U postgres --auth=trust >"$state/pg-init.log" 2>&1 ||
      fail postgresql "initdb failed (see $state/pg-init.log)"
  fi
  "${run[@]}" "$bindir/pg_ctl" -D "$data" -l "$state/pg.log" -w \
    -o "-c listen_addresses=127.0.0.1 -p 5432 -k $data" start >/dev/null ||
    fail postgresql "pg_ctl start failed (see $state/pg.log)"
  wait_for postgresql pg_up 30 || fail postgresql "not answering on 127.0.0.1:5432 after 30 s"
}

start_redis() {
  redis_up && return 0
  command -v redis-server >/dev/null || apt_install redis-server || fail redis "apt-get install redis-server failed"
  mkdir -p "$state/redis"
  redis-server --daemonize yes --bind 127.0.0.1 --port 6379 --save "" --appendonly no \
    --dir "$state/redis" --logfile "$state/redis.log" ||
    fail redis "redis-server did not start (see $state/redis.log)"
  wait_for redis redis_up 20 || fail redis "not answering on 127.0.0.1:6379 after 20 s"
}

start_nats() {
  if nats_up; then
    nats_has_jetstream || fail nats "a server answers on 127.0.0.1:4222 but JetStream is off"
    return 0
  fi
  local bin
  bin="$(command -v nats-server || ls /usr/sbin/nats-server 2>/dev/null || true)"
  if [[ -z "$bin" ]]; then
    apt_install nats-server || fail nats "apt-get install nats-server failed"
    bin="$(command -v nats-server || echo /usr/sbin/nats-server)"
  fi
  mkdir -p "$state/nats"
  setsid nohup "$bin" -a 127.0.0.1 -p 4222 -js -sd "$state/nats" -l "$state/nats.log" >/dev/null 2>&1 </dev/null &
  wait_for nats nats_up 20 || fail nats "not answering on 127.0.0.1:4222 after 20 s (see $state/nats.log)"
  nats_has_jetstream || fail nats "started without JetStream (see $state/nats.log)"
}

start_postgres
start_redis
start_nats
echo "[tarvok] services up: postgresql 127.0.0.1:5432, redis 127.0.0.1:6379, nats 127.0.0.1:4222"
