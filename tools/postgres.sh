#!/usr/bin/env bash
# Runs a command beside a throwaway PostgreSQL cluster, for the tests of the
# shared catalog: initdb into a new temporary directory as an unprivileged
# user (root hands the work to the system user `postgres`, created when
# missing), a server listening only on a Unix socket in that directory, and
# PGHOST, PGPORT, PGUSER and PGDATABASE exported for the command. The
# cluster is stopped and removed when the command ends, fails or is
# interrupted. Ends with the command's status.
# Usage: tools/postgres.sh COMMAND [ARG ...]
set -euo pipefail

if [ $# -eq 0 ]; then
  echo "usage: tools/postgres.sh COMMAND [ARG ...]" >&2
  exit 2
fi

# the server's programs: Debian keeps them outside PATH, one directory per
# major version (the newest is taken)
bindir=${TOLVANE_PG_BINDIR:-}
if [ -z "$bindir" ]; then
  for d in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V); do
    [ -x "$d/initdb" ] && bindir=$d
  done
fi
if [ -z "$bindir" ] && command -v initdb >/dev/null; then
  bindir=$(dirname "$(command -v initdb)")
fi
if [ -z "$bindir" ]; then
  echo "tools/postgres.sh: no PostgreSQL server programs (initdb) found" >&2
  exit 1
fi

# root's own TMPDIR may be closed to the server's user: root uses /tmp
parent=${TMPDIR:-/tmp}
[ "$(id -u)" != 0 ] || parent=/tmp
base=$(mktemp -d "$parent/tolvane-pg.XXXXXX")
chmod 700 "$base"
as_server=()
if [ "$(id -u)" = 0 ]; then
  # the server refuses to run as root
  server_user=${TOLVANE_PG_USER:-postgres}
  if ! id "$server_user" >/dev/null 2>&1; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$server_user"
  fi
  chown "$server_user" "$base"
  as_server=(runuser -u "$server_user" --)
fi
data=$base/data
port=5432

interrupted=
stop_cluster() {
  status=$?
  [ -z "$interrupted" ] || status=$interrupted
  trap - EXIT INT TERM
  if [ -f "$data/postmaster.pid" ]; then
    "${as_server[@]}" "$bindir/pg_ctl" -D "$data" -m fast -w -t 60 stop \
      >/dev/null 2>&1 ||
      "${as_server[@]}" "$bindir/pg_ctl" -D "$data" -m immediate -w stop \
        >/dev/null 2>&1 || true
  fi
  rm -rf "$base"
  exit "$status"
}
trap stop_cluster EXIT
trap 'interrupted=130; exit 130' INT
trap 'interrupted=143; exit 143' TERM

# a superuser named tolvane, trusted on the socket only; the directory
# holding the socket is open to its owner alone (and root)
"${as_server[@]}" "$bindir/initdb" -D "$data" -U tolvane --auth=trust \
  -E UTF8 --no-locale >"$base/initdb.log" 2>&1 || {
  cat "$base/initdb.log" >&2
  exit 1
}
"${as_server[@]}" "$bindir/postgres" -D "$data" -p "$port" \
  -c listen_addresses= -c unix_socket_directories="$base" \
  -c fsync=off >"$base/server.log" 2>&1 &

export PGHOST=$base PGPORT=$port PGUSER=tolvane PGDATABASE=tolvane
for _ in $(seq 1 300); do
  "$bindir/pg_isready" -q && break
  sleep 0.1
done
if ! "$bindir/pg_isready" -q; then
  echo "tools/postgres.sh: the server did not start:" >&2
  cat "$base/server.log" >&2
  exit 1
fi
"$bindir/createdb" tolvane
echo "PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') on the socket in $PGHOST"

status=0
"$@" || status=$?
exit "$status"
