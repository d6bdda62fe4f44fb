/*
 * Measures a note's peak and loudness, derives one gain from them, and applies it to the samples
 * in place. Levels are fractions of full scale until applyGain() returns to 16-bit steps.
 */
#include "Voicing.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace audio {

namespace {

constexpr double kFullScale = 32768.0;

} // namespace

double peakLevel(const Pcm& note)
{
    int peak = 0;
    // Widened to int first, since the magnitude of -32768 does not fit 16 bits.
    for (int16_t s : note.samples)
        peak = std::max(peak, std::abs(static_cast<int>(s)));
    return peak / kFullScale;
}

double noteLoudnessDb(const Pcm& note, int rate)
{
    const double peak = peakLevel(note);
    if (peak == 0)
        return -std::numeric_limits<double>::infinity();
    // A peak of 0.5 gives 163 steps; the floor of 1 keeps zero samples from passing as the onset
    // of a very quiet note.
    const int onsetLevel = std::max(1, static_cast<int>(peak * kFullScale * std::pow(10.0, -kOnsetBelowPeakDb / 20)));
    size_t onset = 0;
    // Needs no bound: the peak sample itself reaches onsetLevel.
    while (std::abs(static_cast<int>(note.samples[onset])) < onsetLevel)
        onset++;
    onset -= onset % kOutputChannels; // the frame's first sample
    const size_t window = static_cast<size_t>(kLoudnessWindowSeconds * rate) * kOutputChannels;
    const size_t end = std::min(note.samples.size(), onset + window);
    double energy = 0;
    for (size_t i = onset; i < end; i++) {
        const double s = note.samples[i] / kFullScale;
        energy += s * s;
    }
    // Divided by the full window, so a steady note filling half of it reads about 3 dB lower.
    return 10 * std::log10(energy / static_cast<double>(window));
}

double voicingGain(double loudnessDb, double peak, double targetDb, double peakBound, double maxBoostDb)
{
    if (peak <= 0 || !std::isfinite(loudnessDb))
        return 1.0;
    // From -30 dB to a target of -20 with a 6 dB limit, the gain is about 2, not 3.16.
    const double wanted = std::pow(10.0, (std::min(targetDb - loudnessDb, maxBoostDb)) / 20);
    return std::min(wanted, peakBound / peak);
}

void applyGain(Pcm& note, double gain)
{
    for (int16_t& s : note.samples) {
        const double scaled = std::clamp(s * gain, -32768.0, 32767.0);
        s = static_cast<int16_t>(scaled < 0 ? scaled - 0.5 : scaled + 0.5); // to the nearest step
    }
}

} // namespace audio
