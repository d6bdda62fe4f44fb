"""Reading and analysing what SDL's disk audio driver recorded.

The recording is raw signed 16-bit little-endian stereo at 44.1 kHz. Attacks are found as
rises of the energy in a few frequency bands from one short frame to the next, which also
catches a note that replaces the same note on a voice (the new attack brings back the high
partials that the decaying note had lost). Pitches are judged by a harmonic sum over the
white keys, which copes with the weak fundamentals of low piano notes. A known melody is
matched to the attacks in order, by pitch and by spacing (follow_melody).
"""

import functools

import numpy as np

RATE = 44100

DEGREE_NAMES = ["Do", "Re", "Mi", "Fa", "Sol", "La", "Si"]
DEGREE_SEMITONES = [0, 2, 4, 5, 7, 9, 11]

# Onset analysis: 1024-sample Hann frames every 128 samples (2.9 ms), compared 4 hops apart.
FLUX_FRAME = 1024
FLUX_HOP = 128
FLUX_LAG = 4
BAND_EDGES = [60, 250, 500, 1000, 2000, 4000, 8000, 16000]


def midi_note(degree, octave):
    """MIDI number of a degree (1 Do .. 7 Si) in an octave; Do4 is 60."""
    return 12 * (octave + 1) + DEGREE_SEMITONES[degree - 1]


def sounding_midi(degree, octave):
    """The note the piano sounds for a degree and octave: it has samples for octaves 3 to 5
    only and plays octave 4's sample for any other octave."""
    return midi_note(degree, octave if 3 <= octave <= 5 else 4)


def midi_freq(midi):
    return 440.0 * 2.0 ** ((midi - 69) / 12.0)


def note_name(midi):
    """'Sol4' for 67; black keys get a '#' after the lower degree."""
    octave = midi // 12 - 1
    semitone = midi % 12
    for k in range(6, -1, -1):
        if DEGREE_SEMITONES[k] <= semitone:
            sharp = "#" if DEGREE_SEMITONES[k] != semitone else ""
            return "%s%s%d" % (DEGREE_NAMES[k], sharp, octave)
    raise AssertionError("unreachable")


def load(path):
    """The recording as a mono float array in [-1, 1] (left and right averaged)."""
    raw = np.fromfile(path, dtype="<i2")
    raw = raw[: len(raw) // 2 * 2].reshape(-1, 2).astype(np.float64)
    return raw.mean(axis=1) / 32768.0


def load_stereo(path, from_frame=0):
    """The recording from from_frame on, as an N x 2 float array in [-1, 1]: left, right."""
    raw = np.fromfile(path, dtype="<i2", offset=4 * from_frame)
    return raw[: len(raw) // 2 * 2].reshape(-1, 2).astype(np.float64) / 32768.0


def breaks(x, shortest=64):
    """(first frame, frames) of each run of at least `shortest` exact zeros between two
    sounds in a recording (mono, or stereo with both channels at zero): the sound broke off,
    as when the server's graph misses a cycle of the program's stream (a ringing piano never
    falls to exact zero)."""
    silent = (np.all(x == 0, axis=1) if x.ndim == 2 else x == 0).astype(np.int8)
    edges = np.diff(np.concatenate(([0], silent, [0])))
    starts, ends = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)
    return [(int(s), int(e - s)) for s, e in zip(starts, ends) if e - s >= shortest and s > 0 and e < len(x)]


def without_breaks(x, start=0, longest=0.03):
    """The recording with the breaks after `start` of at most `longest` seconds taken out,
    so that each note is judged whole."""
    keep = np.ones(len(x), dtype=bool)
    for s, n in breaks(x[start:]):
        if n <= longest * RATE:
            keep[start + s:start + s + n] = False
    return x[keep]


def loudness_db(stereo, onset, seconds=0.2):
    """Loudness of the note that starts at onset, in dBFS, as an ear weighs a short note:
    the RMS of both channels over its attack and the first `seconds` after it (frames past
    the end of the recording count as silence)."""
    window = stereo[onset : onset + int(seconds * RATE)]
    energy = float((window ** 2).sum()) / (int(seconds * RATE) * 2)
    return 10.0 * np.log10(energy) if energy > 0 else float("-inf")


def _onset_strength(x):
    """Per frame: the summed rise in dB of a few frequency bands against the frame
    FLUX_LAG hops earlier. Bands more than 60 dB under the loudest frame are ignored,
    so the measure does not depend on the recording's level."""
    if len(x) < FLUX_FRAME + FLUX_HOP * FLUX_LAG:
        return np.zeros(0)
    n_frames = 1 + (len(x) - FLUX_FRAME) // FLUX_HOP
    idx = np.arange(FLUX_FRAME)[None, :] + FLUX_HOP * np.arange(n_frames)[:, None]
    power = np.abs(np.fft.rfft(x[idx] * np.hanning(FLUX_FRAME), axis=1)) ** 2
    freqs = np.fft.rfftfreq(FLUX_FRAME, 1.0 / RATE)
    bands = np.stack([power[:, (freqs >= lo) & (freqs < hi)].sum(axis=1)
                      for lo, hi in zip(BAND_EDGES[:-1], BAND_EDGES[1:])], axis=1)
    floor = max(bands.max() * 1e-6, 1e-20)
    db = 10.0 * np.log10(np.maximum(bands, floor))
    rise = np.zeros(n_frames)
    rise[FLUX_LAG:] = np.maximum(db[FLUX_LAG:] - db[:-FLUX_LAG], 0.0).sum(axis=1)
    return rise


def _normalised(x):
    peak = np.abs(x).max() if len(x) else 0.0
    return x / peak if peak > 0 else x


def onset_candidates(x, min_rise_db=5.0):
    """(sample index, rise in dB) of every local peak (within +-9 ms) of the band-energy rise
    that stands min_rise_db above the lowest rise of the 25 ms before it, so that a new attack
    is found on the tail of the previous one."""
    strength = _onset_strength(_normalised(x))
    near = 3
    before = int(0.025 * RATE / FLUX_HOP)
    found = []
    for j in range(1, len(strength)):
        lo, hi = max(0, j - near), min(len(strength), j + near + 1)
        if strength[j] < strength[lo:hi].max() or (found and found[-1][0] >= j - near):
            continue
        rise = strength[j] - strength[max(0, j - before) : j].min()
        if rise >= min_rise_db:
            found.append((j, rise))
    # The rise is seen once the attack is inside the later frame; its centre is near.
    # One attack may show as two peaks a few ms apart: keep the stronger.
    merged = []
    for index, rise in ((refine_onset(x, j * FLUX_HOP + FLUX_FRAME // 2), rise) for j, rise in found):
        if merged and index - merged[-1][0] < 0.02 * RATE:
            if rise > merged[-1][1]:
                merged[-1] = (index, rise)
            continue
        merged.append((index, rise))
    return merged


def onsets(x, min_gap=0.045, threshold_db=20.0):
    """Sample indices of the clear note onsets in x, at least min_gap seconds apart."""
    found = []
    for index, rise in onset_candidates(x, threshold_db):
        if not found or index - found[-1] >= min_gap * RATE:
            found.append(index)
    return found


def sounds_like(x, onset, until, midi, ratio=0.85):
    """Whether the note midi explains the sound after onset nearly as well as the best white
    key does. The sound is taken from 5 ms after the onset to 12 ms before `until` (the next
    note's expected onset), and for 100 ms at most."""
    start = onset + int(0.005 * RATE)
    length = int(0.1 * RATE)
    if until is not None:
        length = min(length, until - start - int(0.012 * RATE))
    length = max(length, int(0.02 * RATE))
    candidates = white_keys()
    if midi not in candidates:
        candidates.append(midi)
    scores = note_scores(x, start, length, candidates)
    return scores[midi] > 0 and scores[midi] >= ratio * max(scores.values())


def _durations(ms):
    """The durations a note may have: none (unknown), one, or a choice."""
    if ms is None:
        return []
    return list(ms) if isinstance(ms, (list, tuple)) else [ms]


def follow_melody(x, notes, start=0, min_rise_db=5.0, max_late=1.2, max_pause=20.0):
    """Finds the onsets of a known melody: notes is a list of (MIDI note, duration in ms).

    Every attack (rise of min_rise_db or more) at or after start is a candidate; the notes
    are matched in order to candidates that sound their pitch, choosing the match whose
    spacings come closest to the durations and whose attacks are clearest (dynamic
    programming). A note may come at most max_late seconds after its expected time. A pitch
    of None matches any sound, a list of pitches any of them; a duration may be a list of
    possible durations, or None to let the next note come at any time within max_pause
    seconds (a pause of unknown length). Gives one sample index per note, or None
    when the melody cannot be matched."""
    xn = _normalised(x)
    cands = [(i, r) for i, r in onset_candidates(xn, min_rise_db) if i >= start - int(0.01 * RATE)]
    n, m = len(notes), len(cands)
    if n == 0 or m < n:
        return None
    times = [i for i, _ in cands]
    fits = {}

    def fit(k, j):
        """Does candidate j sound note k? Judged over the note's duration, 100 ms at most."""
        midi, ms = notes[k]
        if midi is None:
            return True
        until = times[j] + int(min(_durations(ms) or [100]) * RATE / 1000)
        # The same pitch may be asked for over another duration: the judgement depends on both.
        key = (tuple(midi) if isinstance(midi, (list, tuple)) else midi, j, until)
        if key not in fits:
            if isinstance(midi, (list, tuple)):
                fits[key] = pitch_at(xn, times[j], until) in midi
            else:
                fits[key] = sounds_like(xn, times[j], until, midi)
        return fits[key]

    inf = float("inf")
    cost = [[inf] * m for _ in range(n)]
    back = [[-1] * m for _ in range(n)]
    for j in range(m):
        if fit(0, j):
            cost[0][j] = -cands[j][1] / 10.0 + times[j] / RATE  # the earliest clear attack
    for k in range(1, n):
        gaps = [d * RATE / 1000.0 for d in _durations(notes[k - 1][1])]
        gap = min(gaps) if gaps else None
        reach = max_pause * RATE if gap is None else max(gaps) + max_late * RATE
        for j in range(m):
            best, arg = inf, -1
            for i in range(j - 1, -1, -1):
                dt = times[j] - times[i]
                if dt > reach:
                    break
                if cost[k - 1][i] == inf:
                    continue
                if gap is None:
                    if dt < 0.05 * RATE:
                        continue
                    c = cost[k - 1][i]
                else:
                    if dt < gap / 2:
                        continue
                    c = cost[k - 1][i] + min(abs(dt - g) for g in gaps) / (0.01 * RATE)
                if c < best:
                    best, arg = c, i
            if arg >= 0 and fit(k, j):
                cost[k][j] = best - cands[j][1] / 10.0
                back[k][j] = arg
    j = min(range(m), key=lambda j: cost[n - 1][j])
    if cost[n - 1][j] == inf:
        return None
    path = [j]
    for k in range(n - 1, 0, -1):
        j = back[k][j]
        path.append(j)
    return [times[j] for j in reversed(path)]


def extra_onsets(x, expected, window, threshold_db=20.0):
    """Clear attacks (rise of threshold_db or more) outside the window (seconds from, seconds
    to) around every expected onset, from the first expected window to the last."""
    if not expected:
        return []
    lo, hi = (int(w * RATE) for w in window)
    return [i for i, _ in onset_candidates(x, threshold_db)
            if min(expected) + lo <= i <= max(expected) + hi and not any(e + lo <= i <= e + hi for e in expected)]


def refine_onset(x, around, span=FLUX_FRAME // 2):
    """The sample, near around, where the short-term energy rises fastest (1 ms steps)."""
    lo = max(0, around - span)
    hi = min(len(x), around + span)
    step = RATE // 1000
    seg = x[lo:hi]
    if len(seg) < 4 * step:
        return around
    energy = np.convolve(seg ** 2, np.ones(step) / step, mode="same")[::step]
    rise = np.diff(np.log(energy + 1e-9))
    return lo + step * (int(np.argmax(rise)) + 1)


def first_sound(x, start=0, level=0.01):
    """Index of the first sample at or after start whose magnitude reaches level, or None."""
    hits = np.nonzero(np.abs(x[start:]) >= level)[0]
    return None if len(hits) == 0 else start + int(hits[0])


def _spectrum(x, start, length):
    seg = x[start : start + length]
    if len(seg) < 256:
        return None, None
    nfft = 1 << 16
    spec = np.abs(np.fft.rfft(seg * np.hanning(len(seg)), nfft))
    return spec, RATE / nfft


HARMONICS = 8
MIN_FUNDAMENTAL = 0.1


@functools.lru_cache(maxsize=16)
def _harmonic_windows(bin_hz, notes):
    """The spectrum bins around each note's first harmonics (below 10 kHz), for
    np.maximum.reduceat: the windows' bounds sorted by their start and interleaved (start,
    end, start, end...: every other segment is a window), each window's place in that order,
    and how many harmonics each note has. Piano partials run slightly sharp: each window
    spans +-1.5 % of its harmonic."""
    bounds, counts = [], []
    for m in notes:
        freq = midi_freq(m)
        count = 0
        for h in range(1, HARMONICS + 1):
            if h * freq >= 10000.0:
                break
            k = h * freq / bin_hz
            bounds.append((int(k * 0.985), int(k * 1.015) + 2))
            count += 1
        counts.append(count)
    order = sorted(range(len(bounds)), key=lambda w: bounds[w][0])
    cuts = np.array([b for w in order for b in bounds[w]], dtype=np.intp)
    place = np.empty(len(bounds), dtype=np.intp)
    place[order] = np.arange(len(bounds))
    return cuts, place, counts


def harmonic_scores(spec, bin_hz, notes):
    """For each MIDI note, the sum of the spectral peaks at its first harmonics, all
    weighted alike, or 0 when the note's own fundamental is missing (under MIN_FUNDAMENTAL
    of its strongest partial). A note an octave too low finds nothing at its own
    fundamental and odd harmonics; one an octave too high misses the odd partials; so the
    true note collects the most."""
    cuts, place, counts = _harmonic_windows(bin_hz, tuple(notes))
    peaks = np.maximum.reduceat(spec, cuts)[::2][place].tolist() if len(cuts) else []
    scores, first = {}, 0
    for m, count in zip(notes, counts):
        row = peaks[first:first + count]
        first += count
        scores[m] = 0.0 if not row or row[0] < MIN_FUNDAMENTAL * max(row) else float(sum(row))
    return scores


def note_scores(x, start, length, candidates):
    """Harmonic score of each candidate MIDI note over x[start:start+length]."""
    spec, bin_hz = _spectrum(x, start, length)
    if spec is None:
        return {m: 0.0 for m in candidates}
    return harmonic_scores(spec, bin_hz, candidates)


def white_keys(low_octave=2, high_octave=6):
    return [midi_note(d, o) for o in range(low_octave, high_octave + 1) for d in range(1, 8)]


def pitch_at(x, onset, next_onset=None, max_len=0.1, skip=0.008, candidates=None):
    """The white key whose harmonics best explain the ~100 ms after an onset."""
    start = onset + int(skip * RATE)
    length = int(max_len * RATE)
    if next_onset is not None:
        length = min(length, next_onset - start - int(0.003 * RATE))
    length = max(length, int(0.02 * RATE))
    scores = note_scores(x, start, length, candidates or white_keys())
    return max(scores, key=scores.get)
