#!/bin/sh
# Writes the seed corpus of the inspection fuzz target: tiny files ffmpeg
# renders (a twentieth of a second at 8 kHz), each behind the control byte
# that picks the reading (0 probe, 1 packet digest, 2 decoded digest).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus/inspection"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
seed() {  # name control extension ffmpeg-arguments...
    name=$1 control=$2 extension=$3
    shift 3
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=0.05:sample_rate=8000" \
        -fflags +bitexact -map_metadata -1 "$@" "$work/$name.$extension"
    { printf "\\$(printf '%03o' "$control")"; cat "$work/$name.$extension"; } > "$out/$name"
}
seed flac_packets 1 flac -c:a flac
seed flac_decoded 2 flac -c:a flac
seed wav_decoded 2 wav -c:a pcm_u8
seed mp3_packets 1 mp3 -c:a libmp3lame -b:a 8k
seed ogg_probe 0 ogg -c:a libvorbis
seed opus_packets 1 opus -c:a libopus -ar 8000
seed m4a_packets 1 m4a -c:a aac -b:a 8k
seed wavpack_decoded 2 wv -c:a wavpack
seed tta_decoded 2 tta -c:a tta
seed mp2_packets 1 mp2 -c:a mp2 -ar 16000
