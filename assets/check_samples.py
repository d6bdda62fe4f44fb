#!/usr/bin/python3
"""Renders the 21 piano samples with the fluidsynth command-line renderer and
checks the pitch of each against equal temperament (La4 = 440 Hz).

    /usr/bin/python3 assets/check_samples.py [soundfont.sf2]

The SoundFont is the one the program plays: the argument, else the file named by
TONARELLE_SOUNDFONT, else the first of FluidR3_GM.sf2 and default-GM.sf2 that
exists. Needs Debian's numpy (python3-numpy) and the fluidsynth program. Prints,
per file, the expected and the measured frequency (of the fundamental, over half a
second after the attack), the error in cents, and how long the note rings (until
it is 40 dB below its loudest); exits 1 if any file is more than 5 cents off or
silent.
"""

import math
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 44100
TOLERANCE_CENTS = 5.0
SOUNDFONT_CANDIDATES = ["/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/default-GM.sf2"]
DEGREES = [("do", 0), ("re", 2), ("mi", 4), ("fa", 5), ("sol", 7), ("la", 9), ("si", 11)]


def render(soundfont, midi_path, wav_path):
    subprocess.run(["fluidsynth", "-ni", "-F", wav_path, "-r", str(RATE), soundfont, midi_path],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(wav_path, "rb") as w:
        frames = w.readframes(w.getnframes())
        channels = w.getnchannels()
    pcm = np.frombuffer(frames, dtype="<i2").astype(np.float64).reshape(-1, channels)
    return pcm.mean(axis=1) / 32768.0


def autocorrelation_f0(x, low_hz=80.0, high_hz=1200.0):
    """Blind fundamental estimate: the first strong autocorrelation peak."""
    x = x - x.mean()
    n = len(x)
    spectrum = np.fft.rfft(x, 2 * n)
    ac = np.fft.irfft(spectrum * np.conj(spectrum))[:n]
    ac /= ac[0]
    lo, hi = int(RATE / high_hz), int(RATE / low_hz)
    segment = ac[lo:hi]
    best = segment.max()
    # the shortest lag whose peak is close to the best one avoids octave errors
    for i in range(1, len(segment) - 1):
        if segment[i] >= 0.9 * best and segment[i] >= segment[i - 1] and segment[i] >= segment[i + 1]:
            lag = lo + i
            break
    else:
        lag = lo + int(segment.argmax())
    a, b, c = ac[lag - 1], ac[lag], ac[lag + 1]
    shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
    return RATE / (lag + shift)


def refine_with_spectrum(x, rough_hz):
    """Peak of a long zero-padded spectrum within a semitone of the rough estimate."""
    windowed = (x - x.mean()) * np.hanning(len(x))
    size = 1 << 20
    mag = np.abs(np.fft.rfft(windowed, size))
    freqs = np.fft.rfftfreq(size, 1.0 / RATE)
    band = np.where((freqs > rough_hz * 2 ** (-1 / 12)) & (freqs < rough_hz * 2 ** (1 / 12)))[0]
    k = band[mag[band].argmax()]
    a, b, c = np.log(mag[k - 1:k + 2])
    shift = 0.5 * (a - c) / (a - 2 * b + c)
    return (k + shift) * RATE / size


def ring_time(x, window_s=0.01, drop_db=40.0):
    """Seconds until the 10 ms loudness has fallen drop_db below its loudest."""
    n = int(window_s * RATE)
    frames = len(x) // n
    rms = np.sqrt((x[:frames * n].reshape(frames, n) ** 2).mean(axis=1)) + 1e-12
    loud = np.where(20 * np.log10(rms / rms.max()) > -drop_db)[0]
    return (loud[-1] + 1) * window_s


def soundfont_played():
    """The SoundFont the program chooses, the piano's presence aside (see soundFontPath in
    audio/src/MidiRenderer.h): the first regular file of the named one and the candidates."""
    named = os.environ.get("TONARELLE_SOUNDFONT")
    order = ([named] if named else []) + SOUNDFONT_CANDIDATES
    return next((p for p in order if os.path.isfile(p) and os.access(p, os.R_OK)), order[-1])


def main():
    soundfont = sys.argv[1] if len(sys.argv) > 1 else soundfont_played()
    print("SoundFont %s" % soundfont)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    worst = 0.0
    failures = 0
    with tempfile.TemporaryDirectory() as tmp:
        for octave in (3, 4, 5):
            for name, semitone in DEGREES:
                midi = os.path.join(root, "rsrc", "sound", "pianoMid", "octave%d" % octave, name + ".mid")
                signal = render(soundfont, midi, os.path.join(tmp, "x.wav"))
                peak = np.abs(signal).max()
                audible = np.where(np.abs(signal) > peak * 10 ** (-60 / 20))[0] if peak > 0 else []
                if len(audible) == 0:
                    print("%-8s silent" % ("%s%d" % (name, octave)))
                    failures += 1
                    continue
                onset = audible[0]
                # skip the hammer's attack, analyse the steady part of the held note
                steady = signal[onset + int(0.05 * RATE): onset + int(0.55 * RATE)]
                measured = refine_with_spectrum(steady, autocorrelation_f0(steady))
                expected = 440.0 * 2 ** ((12 * (octave + 1) + semitone - 69) / 12)
                cents = 1200 * math.log2(measured / expected)
                worst = max(worst, abs(cents))
                ok = abs(cents) <= TOLERANCE_CENTS
                failures += 0 if ok else 1
                print("%-5s expected %8.2f Hz  measured %8.2f Hz  %+6.1f cents  rings %.2f s%s" % (
                    "%s%d" % (name, octave), expected, measured, cents,
                    ring_time(signal[onset:]), "" if ok else "  FAIL"))
    print("worst error %.1f cents (tolerance %.0f)" % (worst, TOLERANCE_CENTS))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
