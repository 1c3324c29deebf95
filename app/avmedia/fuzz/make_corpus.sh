#!/bin/sh
# Writes the seed corpus of the inspection fuzz target: tiny files ffmpeg
# renders (a twentieth of a second at 8 kHz), each behind the control byte
# that picks the reading (0 probe, 1 packet digest, 2 decoded digest; plus
# three times the index of the container the caller names, see
# inspection_fuzz.cpp, and 0x80 to read the file from a scratch folder).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/corpus/inspection"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"
# The file behind its control byte.
write_seed() {  # name control file
    { printf "\\$(printf '%03o' "$2")"; cat "$3"; } > "$out/$1"
}
seed() {  # name control extension ffmpeg-arguments...
    name=$1 control=$2 extension=$3
    shift 3
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=0.05:sample_rate=8000" \
        -fflags +bitexact -map_metadata -1 "$@" "$work/$name.$extension"
    write_seed "$name" "$control" "$work/$name.$extension"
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

# Songs with a cover of 16 x 16 pixels whose header then declares 7800 x 7800
# (243 MB of RGBA), for a reader that would decode the cover.
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=red:s=16x16" -frames:v 1 -fflags +bitexact "$work/cover.png"
ffmpeg -nostdin -v error -y -f lavfi -i "color=c=red:s=16x16" -frames:v 1 -fflags +bitexact "$work/cover.jpg"
declare_huge_picture() {  # file
    /usr/bin/python3 - "$1" <<'PY'
import struct, sys, zlib
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
png = data.find(b'\x89PNG\r\n\x1a\n')
if png >= 0:
    at = data.index(b'IHDR', png)
    data[at + 4:at + 12] = struct.pack('>II', 7800, 7800)
    data[at + 17:at + 21] = struct.pack('>I', zlib.crc32(bytes(data[at:at + 17])))
else:
    at = data.index(b'\xff\xc0', data.index(b'\xff\xd8\xff'))
    data[at + 5:at + 9] = struct.pack('>HH', 7800, 7800)
open(path, 'wb').write(bytes(data))
PY
}
picture_seed() {  # name control extension picture ffmpeg-arguments...
    name=$1 control=$2 extension=$3 picture=$4
    shift 4
    ffmpeg -nostdin -v error -y -f lavfi -i "sine=frequency=440:duration=0.05:sample_rate=8000" -i "$work/$picture" \
        -fflags +bitexact -map_metadata -1 -map 0 -map 1 -c:v copy -disposition:v attached_pic "$@" \
        "$work/$name.$extension"
    declare_huge_picture "$work/$name.$extension"
    write_seed "$name" "$control" "$work/$name.$extension"
}
picture_seed mp3_huge_png 1 mp3 cover.png -c:a libmp3lame -b:a 8k
picture_seed mp3_huge_jpeg 0 mp3 cover.jpg -c:a libmp3lame -b:a 8k
picture_seed flac_huge_png 4 flac cover.png -c:a flac
picture_seed flac_huge_jpeg 5 flac cover.jpg -c:a flac
picture_seed m4a_huge_png 7 m4a cover.png -c:a aac -b:a 8k
picture_seed m4a_huge_jpeg 134 m4a cover.jpg -c:a aac -b:a 8k
