#!/usr/bin/env bash
# Starts and stops the services the tests talk to: a private PulseAudio server with virtual devices,
# an X server without a screen (Xvfb) and a private D-Bus session bus.
#
#   scripts/services.sh start DIR   start the services with their state under DIR (created if needed);
#                                   DIR/env then holds the variables a client needs (source it)
#   scripts/services.sh stop DIR    stop exactly the services that `start DIR` started
#   scripts/services.sh start-pipewire DIR
#                                   the same with PipeWire in PulseAudio's place: pipewire, its pulse
#                                   server (pipewire-pulse) and session manager (wireplumber), with the
#                                   same virtual devices made through the pulse server
#
# Devices (null sinks are driven by the system clock, so input and output never drift apart):
#   "Speakers"          null sink, the default output
#   "CABLE Input"       null sink the program plays into; record its monitor "cable_input.monitor"
#   "Microphone feed"   null sink the tests play into ("mic_feed")
#   "Test Microphone"   stereo source remapped from "mic_feed.monitor", the default input
#                       (SDL lists no monitor sources, so the feed needs a real source in front of it)
#
# Scheduling, as a desktop's servers get it: the threads that move the audio real time (PulseAudio's
# device threads SCHED_RR 5, PipeWire's data threads SCHED_FIFO), the rest at nice -11, and each
# server in a session of its own (setsid), as a service manager starts it. With the kernel's
# automatic session groups, a session shares the processor with other sessions as one whole; a
# server left in the caller's session competes with whatever that session runs (builds, load
# generators, the tests themselves), and its main thread, which answers every client's buffer
# request, then wakes late.
#   SERVER_RT=1   also run the servers' main threads at SCHED_FIFO 5 (no desktop does this)
set -euo pipefail

usage() { echo "usage: $0 start|start-pipewire|stop DIR" >&2; exit 2; }
(($# == 2)) || usage
action=$1
dir=$2

start_pulse() {
    mkdir -p "$dir/run" "$dir/state"
    dir=$(cd "$dir" && pwd)
    if [[ -f $dir/pid ]] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
        echo "services: a server from $dir is already running (pid $(cat "$dir/pid"))" >&2
        exit 1
    fi
    cat >"$dir/server.pa" <<EOF
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/run/native
load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2 sink_properties='device.description="Speakers"'
load-module module-null-sink sink_name=cable_input format=float32le rate=48000 channels=2 sink_properties='device.description="CABLE Input"'
load-module module-null-sink sink_name=mic_feed format=float32le rate=48000 channels=2 sink_properties='device.description="Microphone feed"'
load-module module-remap-source source_name=test_mic master=mic_feed.monitor format=float32le rate=48000 channels=2 source_properties='device.description="Test Microphone"'
set-default-sink speakers
set-default-source test_mic
EOF
    # No autospawn: a client that cannot reach this server must fail, not start one of its own.
    printf 'autospawn = no\n' >"$dir/client.conf"
    cat >"$dir/env" <<EOF
export PULSE_SERVER=unix:$dir/run/native
export PULSE_CLIENTCONFIG=$dir/client.conf
export SDL_AUDIODRIVER=pulseaudio
EOF
    # The server runs as root here; it keeps all of its state under $dir.
    PULSE_RUNTIME_PATH=$dir/run PULSE_STATE_PATH=$dir/state XDG_CONFIG_HOME=$dir/state \
        setsid pulseaudio -n -F "$dir/server.pa" --daemonize=no --use-pid-file=no --system=no \
        --exit-idle-time=-1 --disallow-exit --realtime=yes --high-priority=yes \
        --log-target=file:"$dir/server.log" </dev/null >/dev/null 2>&1 &
    echo $! >"$dir/pid"
    await PulseAudio "$dir/pid" "$dir/server.log" pulse_answers
    main_thread_rt "$dir/pid"
    echo "services: PulseAudio running (pid $(cat "$dir/pid")), socket $dir/run/native" >&2
}

# With SERVER_RT=1: the main thread of the process in FILE (its id names that thread) at SCHED_FIFO 5.
main_thread_rt() {
    [[ ${SERVER_RT:-0} == 1 ]] || return 0
    chrt -f -p 5 "$(cat "$1")"
}

pulse_answers() {
    PULSE_SERVER=unix:$dir/run/native PULSE_CLIENTCONFIG=$dir/client.conf pactl info >/dev/null 2>&1
}

# Xvfb picks a free display number itself and reports it on a descriptor (-displayfd). -noreset:
# by default it resets when its last client leaves, and a client connecting during the reset (a
# test starting the program just as another test's program exits) fails with "Can't open display".
start_x() {
    rm -f "$dir/display"
    Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1280x800x24 3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
    echo $! >"$dir/xvfb.pid"
    await Xvfb "$dir/xvfb.pid" "$dir/xvfb.log" test -s "$dir/display"
    echo "export DISPLAY=:$(tr -d '[:space:]' <"$dir/display")" >>"$dir/env"
    echo "services: Xvfb running (pid $(cat "$dir/xvfb.pid")), display :$(tr -d '[:space:]' <"$dir/display")" >&2
}

start_bus() {
    dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/run/bus" </dev/null \
        >"$dir/dbus.log" 2>&1 &
    echo $! >"$dir/dbus.pid"
    await "the D-Bus session bus" "$dir/dbus.pid" "$dir/dbus.log" test -S "$dir/run/bus"
    printf 'export DBUS_SESSION_BUS_ADDRESS=unix:path=%s/run/bus\nexport NO_AT_BRIDGE=1\n' "$dir" >>"$dir/env"
    echo "services: D-Bus session bus running (pid $(cat "$dir/dbus.pid")), $dir/run/bus" >&2
}

# Waits up to 10 s for CHECK... (a command) to succeed while the process in PIDFILE lives; if it
# does not, shows LOG, stops what was started and exits.
await() {
    local name=$1 pidfile=$2 log=$3
    shift 3
    for _ in $(seq 100); do
        "$@" && return 0
        kill -0 "$(cat "$pidfile")" 2>/dev/null || break
        sleep 0.1
    done
    echo "services: $name did not come up; its log:" >&2
    cat "$log" >&2 || true
    stop
    exit 1
}

# Ends the process whose id is in FILE (TERM, then KILL after 5 s) and removes the file.
stop_pid_file() {
    [[ -f $1 ]] || return 0
    local pid
    pid=$(cat "$1")
    if kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null || true
    fi
    rm -f "$1"
}

start() {
    start_pulse
    start_x
    start_bus
}

# PipeWire with Debian's default configuration and all of its state under $dir: the daemon, the
# session manager, then the pulse server, which clients (pactl, SDL) reach as they reach
# PulseAudio. Its null sinks are driven by PipeWire's dummy driver, the system clock again.
start_pipewire_server() {
    if [[ -f $dir/pipewire.pid ]] && kill -0 "$(cat "$dir/pipewire.pid")" 2>/dev/null; then
        echo "services: a PipeWire from $dir is already running (pid $(cat "$dir/pipewire.pid"))" >&2
        exit 1
    fi
    mkdir -p "$dir/state"
    chmod 700 "$dir/run"
    local -a env=(env XDG_RUNTIME_DIR="$dir/run" XDG_CONFIG_HOME="$dir/state" XDG_STATE_HOME="$dir/state"
        HOME="$dir/state" DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/run/bus" DISPLAY=)
    "${env[@]}" setsid pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
    echo $! >"$dir/pipewire.pid"
    await PipeWire "$dir/pipewire.pid" "$dir/pipewire.log" test -S "$dir/run/pipewire-0"
    "${env[@]}" setsid wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
    echo $! >"$dir/wireplumber.pid"
    "${env[@]}" setsid pipewire-pulse </dev/null >"$dir/pipewire-pulse.log" 2>&1 &
    echo $! >"$dir/pipewire-pulse.pid"
    printf 'autospawn = no\n' >"$dir/client.conf"
    {
        echo "export PULSE_SERVER=unix:$dir/run/pulse/native"
        echo "export PULSE_CLIENTCONFIG=$dir/client.conf"
        echo "export SDL_AUDIODRIVER=pulseaudio"
        echo "export PIPEWIRE_RUNTIME_DIR=$dir/run"
    } >>"$dir/env"
    await pipewire-pulse "$dir/pipewire-pulse.pid" "$dir/pipewire-pulse.log" pulse_answers_at "$dir/run/pulse/native"
    main_thread_rt "$dir/pipewire.pid"
    main_thread_rt "$dir/pipewire-pulse.pid"
    # The same devices as start_pulse's server.pa; the quotes inside a property list are the
    # module argument's own, so they reach pactl literally.
    local -a pactl=(env PULSE_SERVER="unix:$dir/run/pulse/native" PULSE_CLIENTCONFIG="$dir/client.conf" pactl)
    "${pactl[@]}" load-module module-null-sink sink_name=speakers format=float32le rate=48000 channels=2 "sink_properties='device.description=\"Speakers\"'" >/dev/null
    "${pactl[@]}" load-module module-null-sink sink_name=cable_input format=float32le rate=48000 channels=2 "sink_properties='device.description=\"CABLE Input\"'" >/dev/null
    "${pactl[@]}" load-module module-null-sink sink_name=mic_feed format=float32le rate=48000 channels=2 "sink_properties='device.description=\"Microphone feed\"'" >/dev/null
    "${pactl[@]}" load-module module-remap-source source_name=test_mic master=mic_feed.monitor format=float32le rate=48000 channels=2 "source_properties='device.description=\"Test Microphone\"'" >/dev/null
    # The defaults live in the session manager's metadata: until WirePlumber has made it, the pulse
    # server answers "Not supported" (seen on a loaded machine). Retry for up to 20 s.
    local tries=0
    until "${pactl[@]}" set-default-sink speakers 2>/dev/null && "${pactl[@]}" set-default-source test_mic 2>/dev/null; do
        ((++tries < 100)) || { echo "services: PipeWire's session manager never took the default devices" >&2; tail -20 "$dir/wireplumber.log" >&2; exit 1; }
        sleep 0.2
    done
    echo "services: PipeWire running (pids $(cat "$dir/pipewire.pid") $(cat "$dir/wireplumber.pid") $(cat "$dir/pipewire-pulse.pid")), pulse socket $dir/run/pulse/native" >&2
}

pulse_answers_at() {
    PULSE_SERVER=unix:$1 PULSE_CLIENTCONFIG=$dir/client.conf pactl info >/dev/null 2>&1
}

start_pipewire() {
    mkdir -p "$dir/run"
    dir=$(cd "$dir" && pwd)
    : >"$dir/env"
    # The bus first: PipeWire and its session manager look for one when they start.
    start_bus
    start_pipewire_server
    start_x
}

stop() {
    stop_pid_file "$dir/pipewire-pulse.pid"
    stop_pid_file "$dir/wireplumber.pid"
    stop_pid_file "$dir/pipewire.pid"
    stop_pid_file "$dir/dbus.pid"
    stop_pid_file "$dir/xvfb.pid"
    stop_pid_file "$dir/pid"
}

case $action in
    start) start ;;
    start-pipewire) start_pipewire ;;
    stop) stop ;;
    *) usage ;;
esac
