#include "frontend/audio.h"

#include <SDL3/SDL.h>

#include "apu/apu.h"
#include "frontend/context.h"

void audio_scale_samples(int16_t* samples, size_t count, int volume) {
    for (size_t i = 0; i < count; i++) samples[i] = (int16_t)((int32_t)samples[i] * volume / 100);
}

int16_t audio_last_sample;

void audio_queue_samples(int16_t* samples, size_t count, int volume) {
    SDL_AudioStream* stream = frontend_context.audio_stream;
    if (!stream || count == 0) return;
    audio_last_sample = samples[count - 1];
    audio_scale_samples(samples, count, volume);
    SDL_PutAudioStreamData(stream, samples, (int)(count * sizeof(int16_t)));
}

void audio_limit_backlog() {
    SDL_AudioStream* stream = frontend_context.audio_stream;
    if (stream && SDL_GetAudioStreamQueued(stream) > audio_backlog_limit) SDL_ClearAudioStream(stream);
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
