#!/bin/sh
# Makes the small movie and sound fixtures of tests/data/av with real tools. The results are
# committed (the tools' output changes between versions), so the tests need none of these
# tools; run this only to change the fixtures.
#
# Needs: ffmpeg, sox, gzip, ImageMagick (with HEIC, AVIF and JPEG 2000).
#
#   clip.mov          QuickTime movie (brand "qt  "), mdat before moov, 96x64, 1 s
#   clip.mp4          MP4 (brand "isom") titled "Beach / Day", track 3, 96x64, 1 s
#   faststart.mp4     MP4 with its moov first
#   clip.m4v          MP4 with the major brand "M4V "
#   clip.3gp          3GP movie
#   song.m4a          AAC audio (brand "M4A "), titled "Song", 2 s
#   still.heic        64x48 HEIF picture (brand "heic", ImageMagick)
#   still.avif        64x48 AVIF picture (ImageMagick)
#   still.jp2         64x48 JPEG 2000 picture (ImageMagick)
#   clip.m2ts         AVCHD-style transport stream of 192-byte packets, MPEG-2 video, 2 s
#   clip.ts           transport stream of 188-byte packets, 2 s
#   clip.avi          AVI with an idx1 index, MPEG-4 video and PCM sound, 1 s
#   clip.mpg          MPEG-1 system stream, 1 s
#   clip.vob          MPEG-2 program stream, 1 s
#   clip.dv.gz        PAL DV, 3 frames (gzip: DV frames are 144000 bytes each)
#   clip.mxf          MXF, MPEG-2 video, 1 s
#   tag23.mp3         12 s, ID3v2.3 titled "Tagged" track 7 and an ID3v1 trailer "Trailer"
#   tag24.mp3         12 s, ID3v2.4 (the muxer's default) titled "Four"
#   bare.mp3          12 s of bare frames (no tag, no Xing frame)
#   short.mp3         9 s of bare frames
#   lsf_layer2.mp3    12 s MPEG-2 Layer II at 22050 Hz, bare frames
#   tone.wav          1 s PCM
#   protools.wav      1 s PCM with a bext chunk whose originator is "Pro Tools"
#   tone.aiff         1 s AIFF (sox)
#   tone.aifc         1 s AIFF-C (sox)
#   tone.au           1 s Sun audio (sox)
#   song.ogg          3 s Vorbis titled "Ogg Title"
#   voice.opus        3 s Opus in Ogg
#   memo.amr          3 s AMR narrow-band voice memo (sox)
#   tone.flac         1 s FLAC (sox)
#   memo.3gp          2 s AAC sound alone in a 3GP file, as phones record
#   recorder.m4a      2 s AAC sound alone in an MP4 file of brand "isom", as phones record
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out="$here/av"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$out"
ff="ffmpeg -hide_banner -loglevel error -y -bitexact"
vsrc="-f lavfi -i testsrc=size=96x64:rate=10"
asrc="-f lavfi -i sine=frequency=440:sample_rate=8000"

$ff $vsrc $asrc -t 1 -c:v mpeg4 -q:v 20 -c:a aac -b:a 16k -f mov "$out/clip.mov"
$ff $vsrc $asrc -t 1 -c:v mpeg4 -q:v 20 -c:a aac -b:a 16k -metadata "title=Beach / Day" \
  -metadata track=3 -f mp4 "$out/clip.mp4"
$ff $vsrc -t 1 -c:v mpeg4 -q:v 20 -movflags faststart -f mp4 "$out/faststart.mp4"
$ff $vsrc -t 1 -c:v mpeg4 -q:v 20 -brand "M4V " -f mp4 "$out/clip.m4v"
$ff -f lavfi -i testsrc=size=176x144:rate=10 $asrc -t 1 -c:v h263 -q:v 25 -c:a aac -b:a 12k \
  -ac 1 -ar 8000 -f 3gp "$out/clip.3gp"
$ff $asrc -t 2 -c:a aac -b:a 16k -metadata title=Song -f ipod "$out/song.m4a"

convert -seed 5 -size 64x48 plasma: -quality 50 "$out/still.heic"
convert -seed 5 -size 64x48 plasma: -quality 50 "$out/still.avif"
convert -seed 5 -size 64x48 plasma: "$out/still.jp2"

$ff $vsrc $asrc -t 2 -c:v mpeg2video -q:v 25 -c:a mp2 -b:a 32k -f mpegts -mpegts_m2ts_mode 1 \
  "$out/clip.m2ts"
$ff $vsrc $asrc -t 2 -c:v mpeg2video -q:v 25 -c:a mp2 -b:a 32k -f mpegts "$out/clip.ts"
$ff $vsrc $asrc -t 1 -c:v mpeg4 -q:v 20 -c:a pcm_u8 -f avi "$out/clip.avi"
$ff -f lavfi -i testsrc=size=96x64:rate=25 $asrc -t 1 -c:v mpeg1video -q:v 25 -c:a mp2 -b:a 32k \
  -ar 32000 -f mpeg "$out/clip.mpg"
$ff -f lavfi -i testsrc=size=96x64:rate=25 $asrc -t 1 -c:v mpeg2video -q:v 25 -c:a mp2 -b:a 32k \
  -ar 48000 -f vob -muxdelay 0 -muxpreload 0 "$out/clip.vob"
$ff -f lavfi -i color=c=gray:size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 -t 0.12 \
  -target pal-dv "$tmp/clip.dv"
gzip -9 -n -c "$tmp/clip.dv" > "$out/clip.dv.gz"
$ff -f lavfi -i testsrc=size=96x64:rate=25 -t 1 -c:v mpeg2video -q:v 25 -f mxf "$out/clip.mxf"

mp3="-c:a libmp3lame -b:a 8k -ar 8000 -ac 1"
$ff $asrc -t 12 $mp3 -id3v2_version 3 -write_id3v1 1 -metadata title=Tagged -metadata track=7 \
  "$tmp/tag23.mp3"
mv "$tmp/tag23.mp3" "$out/tag23.mp3"
# The ID3v1 trailer gets its own title, so that the ID3v2 title can be seen to win.
python3 - "$out/tag23.mp3" <<'PY'
import sys
p = sys.argv[1]
b = bytearray(open(p, 'rb').read())
assert b[-128:-125] == b'TAG'
b[-125:-95] = b'Trailer'.ljust(30, b'\0')
open(p, 'wb').write(b)
PY
$ff $asrc -t 12 $mp3 -metadata title=Four "$out/tag24.mp3"
$ff $asrc -t 12 $mp3 -id3v2_version 0 -write_xing 0 -f mp3 "$out/bare.mp3"
$ff $asrc -t 9 $mp3 -id3v2_version 0 -write_xing 0 -f mp3 "$out/short.mp3"
$ff $asrc -t 12 -c:a mp2 -ar 22050 -b:a 32k -ac 1 -f mp2 "$out/lsf_layer2.mp3"

$ff $asrc -t 1 -c:a pcm_u8 "$out/tone.wav"
$ff $asrc -t 1 -c:a pcm_u8 -write_bext 1 -metadata "originator=Pro Tools" "$out/protools.wav"
sox -n -r 8000 -c 1 -b 8 "$out/tone.aiff" synth 1 sine 440
sox -n -r 8000 -c 1 -b 16 "$out/tone.aifc" synth 1 sine 440
sox -n -r 8000 -c 1 -b 8 -e mu-law "$out/tone.au" synth 1 sine 440
$ff $asrc -t 3 -c:a libvorbis -q:a 0 -metadata "title=Ogg Title" "$out/song.ogg"
$ff -f lavfi -i sine=frequency=440:sample_rate=48000 -t 3 -c:a libopus -b:a 8k "$out/voice.opus"
sox -n -r 8000 -c 1 -t amr-nb "$out/memo.amr" synth 3 sine 440
sox -n -r 8000 -c 1 "$out/tone.flac" synth 1 sine 440
$ff $asrc -t 2 -c:a aac -b:a 12k -f 3gp "$out/memo.3gp"
$ff $asrc -t 2 -c:a aac -b:a 12k -f mp4 "$out/recorder.m4a"
ls -l "$out"
