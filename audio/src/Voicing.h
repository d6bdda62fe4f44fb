#ifndef AUDIO_VOICING_H
#define AUDIO_VOICING_H

// Even voicing of rendered notes: each note gets one gain, taken from its own sound, that
// brings it to a common loudness, so that no note of a melody jumps out or falls away.
// The loudness is weighed as an ear weighs a short note: over the attack and the first
// 200 ms. The gain scales the whole note, so its natural decay is kept; nothing is
// compressed, and the gain is lowered where it would push the peak past a safe bound.
// Pure functions on buffers, for the main thread or a loading thread; none is meant for
// the audio callback.

#include "Pcm.h"

namespace audio {

// Length of the loudness window after the onset.
constexpr double kLoudnessWindowSeconds = 0.2;
// The onset is the first sample this far under the note's peak, or louder.
constexpr double kOnsetBelowPeakDb = 40.0;

// Loudness of a note at `rate` frames a second in dBFS (a full-scale square wave is 0): the
// RMS of both channels over [onset, onset + 200 ms], frames past the end counting as
// silence. -inf for silence. Not callback-safe.
double noteLoudnessDb(const Pcm& note, int rate);

// Largest magnitude of any sample, in full-scale units (1.0 = 32768). Not callback-safe.
double peakLevel(const Pcm& note);

// The gain that brings a note of `loudnessDb` to `targetDb`, no higher than keeps `peak`
// (full-scale units) at or under `peakBound`, and at most `maxBoostDb` up, so that a file
// meant to be nearly silent stays so. 1 for silence. Not callback-safe.
double voicingGain(double loudnessDb, double peak, double targetDb, double peakBound, double maxBoostDb);

// Scales every sample by `gain`, rounding to the nearest step and saturating at full
// scale. Not callback-safe.
void applyGain(Pcm& note, double gain);

} // namespace audio

#endif
