#!/usr/bin/env bash
# The browser client's calls to pelluxd, one curl per step, with the answer
# each step should get. Run it against a freshly started server (no token
# file yet):
#
#   examples/flow-curl.sh 127.0.0.1:8080
#
# It ends with rm_token and a cleared activity log, so it can run again, but
# it also drops any access pair the device held: not for a paired device.
#
# Every request gets its own connection: the server answers one request per
# connection and then closes it. A page that is missing gets no answer at
# all, which curl reports as an empty reply (exit code 52).
set -u

base="http://${1:-127.0.0.1:8080}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

temp_token=tmpTok1 temp_secret=tmpSec1
# Values travel exactly as sent: the server stores and returns "%2B" as is.
access_token=acc%2BTok2 access_secret=accSec2

passed=0 failed=0

# call PATH: sets status (status line), type (Content-Type), body and rc.
call() {
  : >"$tmp/head"; : >"$tmp/body"
  rc=0
  curl -sS --max-time 15 -D "$tmp/head" -o "$tmp/body" "$base$1" 2>"$tmp/err" || rc=$?
  status=$(head -n 1 "$tmp/head" | tr -d '\r')
  type=$(sed -n 's/^Content-Type: *//Ip' "$tmp/head" | tr -d '\r')
  body=$(cat "$tmp/body")
  bytes=$(wc -c <"$tmp/body")
}

# check NAME PROBLEM: PROBLEM empty means the step got what it should.
check() {
  if [ -z "$2" ]; then
    passed=$((passed + 1)); printf 'ok    %-30s %s\n' "$1" "${status:-no response (curl $rc)}${body:+ | $body}"
  else
    failed=$((failed + 1)); printf 'FAIL  %-30s %s\n' "$1" "$2"
  fi
}

want() {  # want STATUS BODY: the problem text, or nothing
  if [ "$rc" -ne 0 ]; then echo "curl failed ($rc): $(cat "$tmp/err")"
  elif [ "$status" != "$1" ]; then echo "status line '$status', want '$1'"
  elif [ "$body" != "$2" ]; then echo "body '$body', want '$2'"
  fi
}

ok='HTTP/1.1 200 OK'

call '/?get_token=1'
consumer=$body
problem=$(want "$ok" "$body")
[[ -z $problem && ! $body =~ ^oauth_consumer_key=[^\&]*\&oauth_signature=[^\&]*%26$ ]] &&
  problem="want the two consumer fields only (is there a token file from an earlier run?)"
check 'get_token (fresh)' "$problem"

call "/?post_token=1&token=$temp_token&secret=$temp_secret"
check 'post_token type 1' "$(want "$ok" '')"

call '/?get_token=1'
check 'get_token (temporary pair)' "$(want "$ok" "$consumer&$temp_token&$temp_secret")"

call "/?post_token=2&token=$access_token&secret=$access_secret"
check 'post_token type 2' "$(want "$ok" '')"

# The token file now exists: reading it turns the temporary pair into "fake".
call '/?get_token=1'
check 'get_token (fake + access)' "$(want "$ok" "$consumer&fake&fake&$access_token&$access_secret")"

call '/?print_log=1&htmlLog=flow%20started'
check 'print_log 1' "$(want "$ok" '')"
call '/?print_log=1&htmlLog=second-entry'
check 'print_log 2' "$(want "$ok" '')"
call '/?print_log=1&htmlLog=CLEAN'
check 'print_log CLEAN' "$(want "$ok" '')"

call '/?get_ip=1'
problem=$(want "$ok" "$body")
[[ -z $problem && -n $body && ! $body =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]] && problem="not a dotted address: $body"
check 'get_ip' "$problem"

call '/?rm_token=1'
check 'rm_token' "$(want "$ok" '')"

call '/?get_token=1'
check 'get_token (after rm_token)' "$(want "$ok" "$consumer")"

# The reason phrase carries the message.
call '/?get_page=index.html&not_approved=1'
check 'get_page not approved' "$(want 'HTTP/1.1 404 NOT FOUND User not approved !!' '')"

call '/?get_page=no-such-page.html'
problem=''
[ "$rc" -eq 52 ] || problem="want no response at all (curl exit 52), got curl $rc '$status'"
check 'get_page missing' "$problem"

# The client's own page and files: reported, not judged, since they depend
# on what the application directory and the document root hold.
for path in '/?get_page=index.html' /style.css /app.js; do
  call "$path"
  printf 'info  %-30s %s\n' "$path" "${status:-no response (curl $rc)}${type:+, $type}, $bytes bytes"
done

echo "flow: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
