#!/usr/bin/env bash
# `make run`: the account-service stand-in beside the settlement server, with
# the server's development sign-in flow pointed at it. One supervisor for
# both: Ctrl-C, SIGTERM or either program ending stops the other, and the
# script waits for both to finish.
#
# Settings (environment): BIN_DIR (build/release), HOST (127.0.0.1),
# PORT (8000), ACCOUNT_PORT (9300), PROJECT_SETTLEMENT_DATA_DIR (app/data of
# this checkout), ACCOUNT_DATA_DIR (account-service/ in the data directory),
# ACCOUNT_CODE_FILE (verification-codes.txt in ACCOUNT_DATA_DIR), APP_ENV
# (development).
set -uo pipefail

BIN_DIR=${BIN_DIR:-build/release}
HOST=${HOST:-127.0.0.1}
PORT=${PORT:-8000}
ACCOUNT_PORT=${ACCOUNT_PORT:-9300}
DATA_DIR=${PROJECT_SETTLEMENT_DATA_DIR:-$PWD/app/data}
ACCOUNT_DATA_DIR=${ACCOUNT_DATA_DIR:-$DATA_DIR/account-service}
CODE_FILE=${ACCOUNT_CODE_FILE:-$ACCOUNT_DATA_DIR/verification-codes.txt}
RUN_APP_ENV=${APP_ENV:-development}
ACCOUNT_URL="http://127.0.0.1:$ACCOUNT_PORT"

for program in account-service settlement-server; do
  if [[ ! -x "$BIN_DIR/$program" ]]; then
    echo "missing $BIN_DIR/$program: build it first (make release)" >&2
    exit 1
  fi
done
mkdir -p "$ACCOUNT_DATA_DIR"

account_pid=""
server_pid=""
stop_all() {
  trap - INT TERM EXIT
  for pid in $server_pid $account_pid; do kill -TERM "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap stop_all EXIT

"$BIN_DIR/account-service" --host 127.0.0.1 --port "$ACCOUNT_PORT" \
  --data-dir "$ACCOUNT_DATA_DIR" --code-file "$CODE_FILE" &
account_pid=$!

# The server starts once the account service takes connections.
ready=""
for _ in $(seq 1 150); do
  if ! kill -0 "$account_pid" 2>/dev/null; then
    echo "the account service did not start (is port $ACCOUNT_PORT free?)" >&2
    exit 1
  fi
  if (exec 3<>"/dev/tcp/127.0.0.1/$ACCOUNT_PORT") 2>/dev/null; then
    ready=1
    break
  fi
  sleep 0.1
done
if [[ -z "$ready" ]]; then
  echo "the account service did not answer on port $ACCOUNT_PORT" >&2
  exit 1
fi
echo "account service: $ACCOUNT_URL (verification codes: its log above and $CODE_FILE)"

server_env=(APP_ENV="$RUN_APP_ENV" PROJECT_SETTLEMENT_ACCOUNT_URL="$ACCOUNT_URL")
unset_codes=()
[[ "$RUN_APP_ENV" != "test" ]] && unset_codes=(-u DEV_AUTH_SHOW_VERIFICATION_CODE)
env "${unset_codes[@]}" "${server_env[@]}" "$BIN_DIR/settlement-server" --host "$HOST" --port "$PORT" &
server_pid=$!

# Whichever ends first ends the other.
wait -n "$account_pid" "$server_pid"
status=$?
stop_all
exit "$status"
