/* A thin C layer over libwhisper for the training tools: loads a model, runs its first
   decoding step (to check the features made in Python against whisper.cpp's own) and
   transcribes with the program's decoding settings. Python reaches it through ctypes; the
   structs passed by value stay on the C side. */
#include <ggml-backend.h>
#include <stdbool.h>
#include <string.h>
#include <whisper.h>

static void quiet_log(enum ggml_log_level level, const char* text, void* user) {
    (void)level;
    (void)text;
    (void)user;
}

static int backends_loaded = 0;

struct whisper_context* sw_load(const char* path, int quiet) {
    if (quiet) {
        whisper_log_set(quiet_log, NULL);
    }
    if (!backends_loaded) {
        ggml_backend_load_all();
        backends_loaded = 1;
    }
    return whisper_init_from_file_with_params(path, whisper_context_default_params());
}

void sw_free(struct whisper_context* ctx) {
    whisper_free(ctx);
}

/* The logits of the first decoding step after the prompt (start of transcript, no timestamps)
   for pcm, with whisper.cpp's own features (mel == NULL) or with the given features (n_mels x
   n_len, mel-major). out takes n_vocab floats. Returns 0 on success. */
int sw_first_logits(struct whisper_context* ctx, const float* pcm, int n, const float* mel,
                    int n_len, float* out) {
    if (mel == NULL) {
        if (whisper_pcm_to_mel(ctx, pcm, n, 1) != 0) {
            return -1;
        }
    } else if (whisper_set_mel(ctx, mel, n_len, whisper_model_n_mels(ctx)) != 0) {
        return -1;
    }
    if (whisper_encode(ctx, 0, 4) != 0) {
        return -1;
    }
    const whisper_token prompt[2] = {whisper_token_sot(ctx), whisper_token_not(ctx)};
    if (whisper_decode(ctx, prompt, 2, 0, 4) != 0) {
        return -1;
    }
    /* one row per prompt token; only the last one is filled */
    const size_t n_vocab = (size_t)whisper_n_vocab(ctx);
    memcpy(out, whisper_get_logits(ctx) + n_vocab, sizeof(float) * n_vocab);
    return 0;
}

/* Transcribes pcm with the program's decoding parameters; the segment texts joined into out.
   Returns the length written, or -1 when whisper_full fails. */
int sw_transcribe(struct whisper_context* ctx, const float* pcm, int n, char* out, int cap) {
    struct whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.n_threads = 4;
    p.no_context = true;
    p.no_timestamps = true;
    p.single_segment = false;
    p.print_special = false;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.language = "en";
    p.suppress_blank = true;
    p.suppress_nst = true;
    if (whisper_full(ctx, p, pcm, n) != 0) {
        return -1;
    }
    int len = 0;
    out[0] = '\0';
    const int segments = whisper_full_n_segments(ctx);
    for (int i = 0; i < segments; ++i) {
        const char* text = whisper_full_get_segment_text(ctx, i);
        if (text == NULL) {
            continue;
        }
        const int t = (int)strlen(text);
        if (len + t >= cap) {
            break;
        }
        memcpy(out + len, text, (size_t)t);
        len += t;
        out[len] = '\0';
    }
    return len;
}
