#!/usr/bin/env python3
"""Writes the piano's 21 samples as Standard MIDI Files.

rsrc/sound/pianoMid/octave{3,4,5}/{do,re,mi,fa,sol,la,si}.mid, each one note
of General MIDI program 1 (Acoustic Grand Piano) in equal temperament:
octave 4's Do is MIDI note 60 and its La is MIDI note 69 (440 Hz).

Pure standard library, so it runs with any Python 3:
    python3 assets/make_samples.py            # from the project root
The output is byte-for-byte the same on every run.
"""

import os
import struct
import sys

# One tick is one millisecond: 500 ticks per quarter at 500000 us per quarter.
TICKS_PER_QUARTER = 500
MICROSECONDS_PER_QUARTER = 500000

# The longest note the program plays is a Blanche (500 ms); the key is held a
# little longer, then released so the piano's own release is heard, and the
# track ends once that release has died away.
HOLD_MS = 600
RELEASE_MS = 400
VELOCITY = 100

CHANNEL = 0
PROGRAM_ACOUSTIC_GRAND_PIANO = 0  # General MIDI program 1, numbered from 0

# Degrees Do..Si are the C major scale: semitones above Do.
DEGREES = [("do", 0), ("re", 2), ("mi", 4), ("fa", 5), ("sol", 7), ("la", 9), ("si", 11)]
OCTAVES = [3, 4, 5]


def midi_note(octave, semitone):
    """MIDI note number of a degree; octave 4's Do is 60 (middle C)."""
    return 12 * (octave + 1) + semitone


def variable_length(value):
    """A MIDI variable-length quantity: 7 bits per byte, high bit = more."""
    out = [value & 0x7F]
    value >>= 7
    while value:
        out.append(0x80 | (value & 0x7F))
        value >>= 7
    return bytes(reversed(out))


def meta(kind, data):
    return bytes([0xFF, kind]) + variable_length(len(data)) + data


def track_events(note):
    """(delta ticks, event bytes) of the one track."""
    status_cc = 0xB0 | CHANNEL
    return [
        (0, meta(0x03, b"Piano")),                                  # track name
        (0, meta(0x51, MICROSECONDS_PER_QUARTER.to_bytes(3, "big"))),  # tempo
        (0, meta(0x58, bytes([4, 2, 24, 8]))),                      # 4/4
        (0, bytes([0xC0 | CHANNEL, PROGRAM_ACOUSTIC_GRAND_PIANO])),
        (0, bytes([status_cc, 7, 100])),                            # volume
        (0, bytes([status_cc, 10, 64])),                            # pan centre
        (0, bytes([status_cc, 64, 0])),                             # sustain pedal up
        (0, bytes([0x90 | CHANNEL, note, VELOCITY])),               # note on
        (HOLD_MS, bytes([0x80 | CHANNEL, note, 64])),               # note off
        (RELEASE_MS, meta(0x2F, b"")),                              # end of track
    ]


def standard_midi_file(note):
    body = b"".join(variable_length(delta) + event for delta, event in track_events(note))
    header = b"MThd" + struct.pack(">IHHH", 6, 0, 1, TICKS_PER_QUARTER)
    return header + b"MTrk" + struct.pack(">I", len(body)) + body


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out_dir = os.path.join(root, "rsrc", "sound", "pianoMid")
    for octave in OCTAVES:
        folder = os.path.join(out_dir, "octave%d" % octave)
        os.makedirs(folder, exist_ok=True)
        for name, semitone in DEGREES:
            path = os.path.join(folder, name + ".mid")
            with open(path, "wb") as f:
                f.write(standard_midi_file(midi_note(octave, semitone)))
    print("make_samples: wrote %d files under %s" % (len(OCTAVES) * len(DEGREES), out_dir))
    return 0


if __name__ == "__main__":
    sys.exit(main())
