# Sourced by the private sound servers' scripts (pulse-server.sh, pipewire-server.sh):
# writes STATE/env, what a test or `make try` needs to reach the server and its test
# devices. Arguments: the state folder and the module indexes of the speakers, the
# microphone's feed and the virtual microphone.
write_server_env() {
  cat > "$1/env" <<ENV
PULSE_SERVER=$PULSE_SERVER
PULSE_RUNTIME_PATH=$PULSE_RUNTIME_PATH
HOME=$HOME
XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR
VR_PULSE_SPEAKERS_MODULE=$2
VR_PULSE_FEED_MODULE=$3
VR_PULSE_MIC_MODULE=$4
VR_PULSE_MIC_SOURCE=vr_virtual_mic
VR_PULSE_FEED_SINK=vr_mic_feed
ENV
}
