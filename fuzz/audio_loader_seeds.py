#!/usr/bin/python3
"""Writes the seed inputs of fuzz_audio_loader into a folder.

Each input is a selector byte (bit 0: 1 for a ".wav" file name, 0 for ".mid") followed by
the file's bytes: two of the piano's own MIDI files, MIDI files using the rest of the
format (format 1, running status, SysEx, meta events, an unknown chunk) and WAV files in
every encoding SDL decodes. (The inputs kept from earlier crashes, fuzz/regressions/audio_loader,
are read by fuzz/run.sh as they are.)

    audio_loader_seeds.py OUT_DIR SOURCE_DIR
"""

import os
import struct
import sys


def midi_file(fmt, division, tracks, extra_chunks=b""):
    out = b"MThd" + struct.pack(">IHHH", 6, fmt, len(tracks), division) + extra_chunks
    for t in tracks:
        out += b"MTrk" + struct.pack(">I", len(t)) + t
    return out


END = b"\x00\xff\x2f\x00"


def midi_seeds():
    seeds = {}
    # One track: tempo, program, a note with running status, pitch bend, pressure.
    seeds["note"] = midi_file(0, 480, [
        b"\x00\xff\x51\x03\x07\xa1\x20"
        b"\x00\xc0\x00"
        b"\x00\x90\x3c\x64" b"\x60\x3c\x00"       # running status: note off as velocity 0
        b"\x00\xe0\x00\x50" b"\x00\xd0\x40"
        b"\x81\x00\x80\x3c\x40" + END])
    # Format 1: a conductor track and two voices, a SysEx, text and time signature.
    seeds["format1"] = midi_file(1, 96, [
        b"\x00\xff\x58\x04\x04\x02\x18\x08\x00\xff\x51\x03\x0f\x42\x40" + END,
        b"\x00\xf0\x05\x7e\x7f\x09\x01\xf7\x00\xff\x03\x04Lead"
        b"\x00\x91\x40\x50\x30\x81\x40\x00" + END,
        b"\x00\xb2\x07\x64\x00\x92\x30\x50\x83\x60\x92\x30\x00" + END])
    # An unknown chunk between the header and the track, which readers must skip.
    seeds["unknown-chunk"] = midi_file(0, 120, [b"\x00\x90\x45\x40\x78\x80\x45\x00" + END],
                                       extra_chunks=b"XTRA\x00\x00\x00\x03abc")
    # SMPTE division, a long note and a very slow tempo.
    seeds["smpte"] = midi_file(0, 0xE728, [
        b"\x00\xff\x51\x03\xff\xff\xff\x00\x90\x30\x7f\x83\xff\x7f\x80\x30\x00" + END])
    return seeds


def wav_file(tag, channels, rate, bits, data, block_align=None, extra=b""):
    block_align = block_align or channels * max(bits, 8) // 8
    fmt = struct.pack("<HHIIHH", tag, channels, rate, rate * block_align, block_align, bits)
    if extra:
        fmt += struct.pack("<H", len(extra)) + extra
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def ramp(n, step=37):
    return bytes((i * step) & 0xFF for i in range(n))


def wav_seeds():
    seeds = {}
    seeds["pcm8-mono"] = wav_file(1, 1, 8000, 8, ramp(400))
    seeds["pcm16-stereo"] = wav_file(1, 2, 44100, 16, ramp(800))
    seeds["pcm24"] = wav_file(1, 1, 48000, 24, ramp(600))
    seeds["pcm32"] = wav_file(1, 2, 22050, 32, ramp(640))
    seeds["float32"] = wav_file(3, 1, 44100, 32, struct.pack("<100f", *[((i % 20) - 10) / 10 for i in range(100)]))
    seeds["alaw"] = wav_file(6, 1, 8000, 8, ramp(300), extra=b"")
    seeds["mulaw"] = wav_file(7, 2, 8000, 8, ramp(300))
    # IMA ADPCM: 4 bits, 505 samples per 256-byte block.
    seeds["ima-adpcm"] = wav_file(0x11, 1, 22050, 4, ramp(512), block_align=256,
                                  extra=struct.pack("<H", 505))
    # MS ADPCM: the seven standard coefficient pairs.
    coefs = [(256, 0), (512, -256), (0, 0), (192, 64), (240, 0), (460, -208), (392, -232)]
    ms_extra = struct.pack("<HH", 500, len(coefs)) + b"".join(struct.pack("<hh", a, b) for a, b in coefs)
    seeds["ms-adpcm"] = wav_file(2, 1, 22050, 4, ramp(512), block_align=256, extra=ms_extra)
    # WAVE_FORMAT_EXTENSIBLE carrying 16-bit PCM.
    guid = struct.pack("<IHH", 1, 0x0000, 0x0010) + bytes([0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71])
    seeds["extensible"] = wav_file(0xFFFE, 2, 44100, 16, ramp(400),
                                   extra=struct.pack("<HI", 16, 3) + guid)
    return seeds


def main():
    out, source = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)

    def put(name, selector, content):
        with open(os.path.join(out, name), "wb") as f:
            f.write(bytes([selector]) + content)

    for octave, note in (("octave3", "do"), ("octave5", "si")):
        with open(os.path.join(source, "rsrc/sound/pianoMid", octave, note + ".mid"), "rb") as f:
            put("piano-%s-%s" % (octave, note), 0, f.read())
    for name, content in midi_seeds().items():
        put("midi-" + name, 0, content)
    for name, content in wav_seeds().items():
        put("wav-" + name, 1, content)


if __name__ == "__main__":
    main()
