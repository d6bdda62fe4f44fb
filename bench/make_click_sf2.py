#!/usr/bin/python3
"""Writes a SoundFont (SF2) for timing: its acoustic grand piano (bank 0, program 0, every
key) is a sharp click on a faint steady level, so that each note's start can be found to the
frame in a recording of the sink, and a break of the sound shows as exact silence.

    bench/make_click_sf2.py OUT.sf2

Every key plays the same 48 kHz sample at the sample's own pitch (scale tuning 0: no key
transposes it), so at the engine's 48 kHz every note renders the same, frame for frame; the
engine voices each rendered note by its own loudness and peak (audio/src/Voicing.cpp), so
every note gets the same gain too (the peak bound sets it: the loudness over 200 ms is far
under the target), and it trims only silence after a note, never before. The sample:

  LEAD_IN frames of the level, a click of CLICK frames at CLICK_LEVEL, then the level again,
  looped while the key is held (the piano's files hold each key 600 ms, longer than any
  gap between two notes of channel 1, 250 ms at most).

The click waits LEAD_IN frames so that FluidSynth's volume envelope, whose delay, attack and
hold last about 1 ms each at their shortest, is fully open when it comes: its edge is the
sample's own. FluidSynth's low-pass stays at its default cutoff, above 20 kHz (FluidSynth
2.3 lowers it for no velocity: a click at velocity 30 renders as at 100), so the edge rises
in one frame, from the level to 0.69 of the click's, then 1.18, ringing out in ten frames.
The level is the sample's other half: between the attacks of a melody the sound is never
exact silence (each note rings until the next one starts, which fades it out over 5 ms under
its own level), so a run of exact zeros inside a melody is the sound breaking off, as
bench/desktop_audio.sh counts gaps with the real piano. Being steady (0 Hz), it cannot
cancel against the level of the note fading out.
"""

import os
import struct
import sys

RATE = 48000
LEAD_IN = 128            # 2.7 ms: past FluidSynth's shortest delay, attack and hold
CLICK = 24               # 0.5 ms
CLICK_LEVEL = 16000
LEVEL = 250              # about -36 dB under the click
LOOP = 960               # the level's loop, 20 ms
# Frames from a note's start to its click's first frame, as FluidSynth renders the piano's
# files (note-on at their first tick): FluidSynth 2.3 starts the note at its second block of
# 64 frames, then the lead-in (fluidsynth -F renders the click at frame 192, and the engine's
# own reckoning of when each start is heard falls 4.000 ms before the click at the sink).
NOTE_TO_CLICK = 64 + LEAD_IN
PADDING = 46             # zero frames SF2 asks after each sample
ROOT_KEY = 60

# SF2 generators used.
GEN_INSTRUMENT = 41
GEN_SAMPLE_MODES = 54
GEN_SCALE_TUNING = 56
GEN_SAMPLE_ID = 53


def chunk(kind, body):
    return kind + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")


def listed(form, chunks):
    return chunk(b"LIST", form + b"".join(chunks))


def name(text):
    return text.encode().ljust(20, b"\0")


def sample():
    """The sample's frames, its loop (start, end) and its length without the padding."""
    frames = [LEVEL] * LEAD_IN + [CLICK_LEVEL] * CLICK + [LEVEL] * (LOOP + 16)
    loop = (LEAD_IN + CLICK + 8, LEAD_IN + CLICK + 8 + LOOP)
    return frames + [0] * PADDING, loop, len(frames)


def click_sf2():
    frames, (loop_start, loop_end), end = sample()
    phdr = (name("Click") + struct.pack("<HHHIII", 0, 0, 0, 0, 0, 0)
            + name("EOP") + struct.pack("<HHHIII", 0, 0, 1, 0, 0, 0))
    pbag = struct.pack("<HHHH", 0, 0, 1, 0)
    pgen = struct.pack("<HH", GEN_INSTRUMENT, 0) + bytes(4)
    inst = name("Click") + struct.pack("<H", 0) + name("EOI") + struct.pack("<H", 1)
    # Loops while the key is held, at the sample's own pitch on every key.
    igens = [(GEN_SAMPLE_MODES, 1), (GEN_SCALE_TUNING, 0), (GEN_SAMPLE_ID, 0)]
    ibag = struct.pack("<HHHH", 0, 0, len(igens), 0)
    igen = b"".join(struct.pack("<HH", g, v) for g, v in igens) + bytes(4)
    shdr = (name("Click") + struct.pack("<IIIIIBbHH", 0, end, loop_start, loop_end, RATE, ROOT_KEY, 0, 0, 1)
            + name("EOS") + bytes(26))
    info = listed(b"INFO", [chunk(b"ifil", struct.pack("<HH", 2, 1)), chunk(b"isng", b"EMU8000\0"),
                            chunk(b"INAM", b"Timing click\0\0")])
    sdta = listed(b"sdta", [chunk(b"smpl", struct.pack("<%dh" % len(frames), *frames))])
    pdta = listed(b"pdta", [chunk(b"phdr", phdr), chunk(b"pbag", pbag), chunk(b"pmod", bytes(10)),
                            chunk(b"pgen", pgen), chunk(b"inst", inst), chunk(b"ibag", ibag),
                            chunk(b"imod", bytes(10)), chunk(b"igen", igen), chunk(b"shdr", shdr)])
    return chunk(b"RIFF", b"sfbk" + info + sdta + pdta)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        raise SystemExit("usage: bench/make_click_sf2.py OUT.sf2")
    with open(sys.argv[1], "wb") as f:
        f.write(click_sf2())
    print("wrote %s (%d bytes)" % (os.path.abspath(sys.argv[1]), os.path.getsize(sys.argv[1])))
