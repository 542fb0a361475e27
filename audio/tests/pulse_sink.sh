# Sourced by tests that give Wine a sound device of their own: a PulseAudio
# server in user mode with a null sink, whose monitor can be recorded.

# Sound is real time: on a busy machine (parallel builds and tests) the server,
# the recorder and the sample run before other work, where we may raise them.
urgent=""
nice -n -10 true 2>/dev/null && urgent="nice -n -10"

# pulse_map CHANNELS: the channel map of a sink of 2 or 6 channels; fails for
# any other count.
pulse_map() {
  case $1 in
    2) echo front-left,front-right ;;
    6) echo front-left,front-right,front-center,lfe,rear-left,rear-right ;;
    *) return 1 ;;
  esac
}

# pulse_sink FOLDER CHANNELS: starts the server (private home and runtime
# folder under FOLDER, no X11, no autospawn) with a null sink "capture" of
# CHANNELS channels as its default, and exports PULSE_SERVER; pulse_pid is
# the server's process, for the caller to end. The sink takes 48 kHz float,
# as the output mixes: its monitor gives back each sample as it was played,
# neither resampled nor rounded.
pulse_sink() {
  local folder=$1 channels=$2 map
  map=$(pulse_map "$channels") || return 1
  mkdir -p "$folder/pulse"
  local socket="$folder/pulse/native"
  (unset DISPLAY; HOME="$folder/pulse" XDG_RUNTIME_DIR="$folder/pulse" exec $urgent pulseaudio --daemonize=no \
    --system=false --exit-idle-time=-1 -n --log-target=file:"$folder/pulse.log" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$socket") &
  pulse_pid=$!
  export PULSE_SERVER="unix:$socket"
  local _
  for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
  pactl load-module module-null-sink sink_name=capture channels="$channels" channel_map="$map" rate=48000 \
    format=float32le >/dev/null &&
    pactl set-default-sink capture
}
