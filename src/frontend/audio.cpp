/*
 * Moves the sound unit's samples into the SDL audio stream held in frontend_context.
 * audio_hand_off drains the APU ring in chunks, scales each chunk by the volume and queues it,
 * then drops the whole backlog if it grew too long. audio_queued_frames reports the queue in game
 * frames. audio_steer_queue uses that figure to nudge the stream's playback ratio. Every function
 * does nothing, or returns 0, when there is no stream.
 */
#include "frontend/audio.h"

#include <SDL3/SDL.h>

#include "apu/apu.h"
#include "frontend/context.h"
#include "runtime/timing.h"

void audio_scale_samples(int16_t* samples, size_t count, int volume) {
    for (size_t i = 0; i < count; i++) samples[i] = (int16_t)((int32_t)samples[i] * volume / 100);
}

int16_t audio_last_sample;

void audio_queue_samples(int16_t* samples, size_t count, int volume) {
    SDL_AudioStream* stream = frontend_context.audio_stream;
    if (!stream || count == 0) return;
    // Taken before scaling, so it keeps the unscaled value.
    audio_last_sample = samples[count - 1];
    audio_scale_samples(samples, count, volume);
    SDL_PutAudioStreamData(stream, samples, (int)(count * sizeof(int16_t)));
}

void audio_limit_backlog() {
    SDL_AudioStream* stream = frontend_context.audio_stream;
    if (stream && SDL_GetAudioStreamQueued(stream) > audio_backlog_limit) SDL_ClearAudioStream(stream);
}

double audio_queued_frames() {
    SDL_AudioStream* stream = frontend_context.audio_stream;
    if (!stream) return 0;
    const int queued = SDL_GetAudioStreamQueued(stream);
    // Queued bytes become samples (2 bytes each), then frames: samples per frame is
    // apu_output_rate divided by the frame rate.
    return queued > 0 ? queued / (double)sizeof(int16_t) / (apu_output_rate / frame_rate_hz()) : 0;
}

namespace {

// The rate the stream was last set to play at, and for which stream (a new one plays at its own).
struct audio_steer_t {
    SDL_AudioStream* stream;
    float ratio;
};
audio_steer_t audio_steer;

}  // namespace

void audio_steer_queue(double queued_frames, bool on) {
    SDL_AudioStream* stream = frontend_context.audio_stream;
    if (!stream) return;
    audio_steer_t& s = audio_steer;
    // A stream the code has not seen yet starts from ratio 1.0, since a new stream plays at its
    // own rate.
    if (stream != s.stream) s = {stream, 1.0f};
    double want = 1.0;
    if (on) {
        // The gain is 0.25% per frame away from two frames: 4 queued frames give 1.005, 2 give
        // 1.0, 0 give 0.995; the clamp holds every result in that range.
        want = 1.0 + (queued_frames - 2.0) * 0.0025;
        want = want < 0.995 ? 0.995 : want > 1.005 ? 1.005 : want;
    }
    // Compared in float, the type the ratio is stored in, so an unchanged ratio makes no SDL call.
    if ((float)want == s.ratio) return;
    s.ratio = (float)want;
    SDL_SetAudioStreamFrequencyRatio(stream, s.ratio);
}

void audio_hand_off(int volume) {
    int16_t buffer[audio_chunk_samples];
    size_t n;
    while ((n = apu_drain_samples(buffer, audio_chunk_samples)) != 0) audio_queue_samples(buffer, n, volume);
    audio_limit_backlog();
}

void audio_discard() {
    int16_t buffer[audio_chunk_samples];
    while (apu_drain_samples(buffer, audio_chunk_samples) != 0) {
    }
}
