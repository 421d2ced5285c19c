# Shared by the scripts that run the real application as a person uses it (bench/dictation,
# scripts/soak): a virtual display and a JACK dummy server of the run's own, spoken sentences as
# the capture device, the local cloud, an account without wake word, and the application's state
# description over its instance socket. Sourced; expects `here` (the checkout) and `work` (the
# run's folder), and adds what it starts to the array `pids`.

session_test_env="$here/tests/support/test-env"
session_display=""
session_jack="velmora_session_$$"

# Ends whatever the session started: call from the script's EXIT trap.
session_cleanup() {
  for p in "${pids[@]}"; do kill -CONT "$p" 2>/dev/null || true; kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ -n "$session_display" ]]; then
    "$session_test_env" xvfb stop "$session_display" "$work/env" || true
  fi
  "$session_test_env" jack stop "$session_jack" "$work/env" || true
}

# A display and a sound server of this run's own, and the run's private folders.
session_start_display_and_sound() {
  for n in $(shuf -i 400-699 -n 20); do
    [[ -e "/tmp/.X11-unix/X$n" || -e "/tmp/.X$n-lock" ]] && continue
    session_display=$n
    break
  done
  [[ -n "$session_display" ]] || { echo "no free X display number" >&2; return 1; }
  "$session_test_env" xvfb start "$session_display" "$work/env"
  "$session_test_env" jack start "$session_jack" "$work/env"
  export DISPLAY=":$session_display" QT_QPA_PLATFORM=xcb
  export JACK_DEFAULT_SERVER=$session_jack JACK_NO_START_SERVER=1
  export XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state XDG_CONFIG_HOME=$work/config
  export XDG_CACHE_HOME=$work/cache XDG_RUNTIME_DIR=$work/runtime
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
}

# The capture device plays SENTENCE followed by PAUSE seconds of silence, REPEATS times over
# (each switch-on of the microphone opens the device again and starts from the beginning).
session_speech() {  # sentence, pause seconds, repeats
  espeak-ng -v en-us+m1 -s 140 -w "$work/sentence.wav" "$1"
  sox -R "$work/sentence.wav" -t raw -r 16000 -c 1 -b 16 -e signed-integer "$work/speech.raw" \
    pad 0.5 "$2" repeat "$(($3 - 1))"
  cat >"$work/asound.conf" <<EOF
pcm.!default {
  type asym
  playback.pcm { type null }
  capture.pcm {
    type file
    slave.pcm { type plug slave.pcm { type jack capture_ports { 0 "system:capture_1" } } }
    file "/dev/null"
    infile "$work/speech.raw"
    format "raw"
  }
}
EOF
  export ALSA_CONFIG_PATH=$work/asound.conf
}

# The local cloud (extra arguments go to it), with its environment lines exported.
session_start_cloud() {  # build dir, extra arguments...
  local build=$1; shift
  "$build/localcloud/velmora-localcloud" --data-dir "$work/cloud" --ports 0,0 \
    --env-file "$work/cloud.env" "$@" >"$work/cloud.out" 2>"$work/cloud.log" &
  session_cloud=$!
  pids+=("$session_cloud")
  for _ in $(seq 300); do grep -q '^velmora-localcloud ready' "$work/cloud.out" && break; sleep 0.1; done
  grep -q '^velmora-localcloud ready' "$work/cloud.out" || { echo "the local cloud did not start" >&2; return 1; }
  while IFS= read -r line; do
    # shellcheck disable=SC2163  # the line is NAME=value
    [[ "$line" =~ ^[A-Z_][A-Z0-9_]*= ]] && export "$line"
  done <"$work/cloud.env"
  export VELMORA_BROWSER=$here/bench/scripted-browser VELMORA_TEST_PROBE=1
}

# The account NAME listens without a wake word: the sign-in page's form as a browser posts it,
# then the settings as the settings window saves them. The tokens stay inside this step.
session_direct_mic_account() {  # name
  export VELMORA_SIGN_IN_NAME=$1
  python3 - "$CLOUD_FUNCTION_URL" "$1" <<'PY'
import html, http.cookiejar, json, os, re, ssl, sys, urllib.error, urllib.parse, urllib.request
base, name = sys.argv[1], sys.argv[2]
context = ssl.create_default_context(cafile=os.environ["VELMORA_EXTRA_CA_FILE"])
class KeepRedirects(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args):
        return None
opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=context),
                                     urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()),
                                     KeepRedirects())
site = os.environ["VELMORA_WEBSITE_ORIGIN"]
callback = "http://localhost:8551/callback"
page = opener.open(site + "/app_login?" + urllib.parse.urlencode({"callback_url": callback}),
                   timeout=10).read().decode()
form_token = html.unescape(re.search(r'name="form_token" value="([^"]*)"', page).group(1))
form = urllib.parse.urlencode({"callback_url": callback, "form_token": form_token, "name": name})
try:
    opener.open(urllib.request.Request(site + "/app_login", data=form.encode(),
                                       headers={"Sec-Fetch-Site": "same-origin"}), timeout=10)
    sys.exit("the sign-in form was not answered with a redirect")
except urllib.error.HTTPError as answer:
    refresh = urllib.parse.parse_qs(urllib.parse.urlsplit(answer.headers["Location"]).query)["token"][0]
def post(path, body, headers={}):
    request = urllib.request.Request(base + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json", **headers})
    return json.load(opener.open(request, timeout=10))
id_token = post("/refresh_id_token", {"refresh_token": refresh})["id_token"]
post("/settings", {"transcription/activation_mode": "direct_mic"},
     {"Authorization": "Bearer " + id_token})
PY
}

session_state() {  # the application's state description (one line of JSON)
  python3 - "$XDG_RUNTIME_DIR/velmora.sock" <<'PY'
import socket, sys
s = socket.socket(socket.AF_UNIX)
s.settimeout(5)
s.connect(sys.argv[1]); s.sendall(b"state\n"); data = b""
while chunk := s.recv(65536): data += chunk
print(data.decode().strip())
PY
}
session_field() {  # JSON on stdin, a Python expression over it as `j`
  python3 -c "import json,sys; j=json.load(sys.stdin); print($1)"
}
session_wait_for() {  # seconds, command...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" && return 0; sleep 0.1; done
  return 1
}
session_in_view() { session_state 2>/dev/null | grep -q "\"view\":\"$1\""; }
session_mic_is() { session_state 2>/dev/null | grep -q "\"mic_on\":$1"; }
session_click() {  # the centre of the visible widget with this object name
  local at x y
  at=$(session_state | session_field "' '.join(str(int(w['rect'][0] + w['rect'][2] / 2)) + ' ' + str(int(w['rect'][1] + w['rect'][3] / 2)) for w in j['widgets'] if w['name'] == '$1')")
  [[ -n "$at" ]] || return 1
  read -r x y _ <<<"$at"
  xdotool mousemove "$x" "$y" click 1
}
# Resident memory without the JACK server's shared segments that its client library maps while
# the microphone is on (about 100 MiB with the dummy server): the test rig's sound server, not
# the application's memory.
session_rss_kib() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / {shm = ($6 ~ /^\/dev\/shm\/jack/)} /^Rss:/ && !shm {s += $2}
       END {print s + 0}' "/proc/$1/smaps"
}
session_sound_server_kib() {  # what session_rss_kib leaves out
  awk '/^[0-9a-f]+-[0-9a-f]+ / {shm = ($6 ~ /^\/dev\/shm\/jack/)} /^Rss:/ && shm {s += $2}
       END {print s + 0}' "/proc/$1/smaps"
}
session_cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # user + system time
# One line per thread of process $1: thread id, user + system ticks, name.
session_thread_ticks() {
  local task rest
  for task in /proc/"$1"/task/*; do
    rest=$(<"$task/stat") 2>/dev/null || continue
    rest=${rest##*) }  # after the name, which may hold spaces and parentheses
    awk -v tid="${task##*/}" -v name="$(<"$task/comm")" '{print tid, $12 + $13, name}' <<<"$rest"
  done
}

# Starts velmora (output to $work/velmora.out) and signs in with the scripted browser; sets
# `session_app` to its process.
session_start_signed_in() {  # build dir
  "$1/velmora" >"$work/velmora.out" 2>&1 &
  session_app=$!
  pids+=("$session_app")
  session_wait_for 60 session_in_view login || { echo "the login view did not show" >&2; return 1; }
  session_click LoginButton
  session_wait_for 60 session_in_view recording ||
    { echo "the sign-in did not reach the recording view" >&2; return 1; }
}
