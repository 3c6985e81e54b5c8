/* A stand-in sound device for ALSA programs under test: an ALSA PCM plug-in (pcm type "tarnsound",
 * see tarn_sound_config) whose behaviour the test drives through the control block of the module.
 * The device takes samples at once, stalls (its buffer fills and nothing plays), refuses every
 * write, or suspends; the player sees it as a sound card would show it. */
#ifndef TARN_SOUND_DEVICE_H
#define TARN_SOUND_DEVICE_H

#ifdef __cplusplus
#include <atomic>
using tarn_sound_atomic_int = std::atomic<int>;
using tarn_sound_atomic_long = std::atomic<long>;
extern "C" {
#else
#include <stdatomic.h>
typedef atomic_int tarn_sound_atomic_int;
typedef atomic_long tarn_sound_atomic_long;
#endif

enum {
    TARN_SOUND_TAKES = 0,  /* plays what it is given at once */
    TARN_SOUND_STALLS = 1, /* plays nothing: its buffer fills, then it takes nothing */
    TARN_SOUND_FAILS = 2   /* refuses every write (EIO) */
};

typedef struct {
    tarn_sound_atomic_int mode;
    /* 1: the device suspends at the next write, and at every write until a resume */
    tarn_sound_atomic_int suspend;
    /* 1: a resume is answered "try again" (-EAGAIN), as a card still waking answers (needs
     * tarn_sound_resume linked into the program: ALSA answers a plug-in's resume itself) */
    tarn_sound_atomic_int stillWaking;
    tarn_sound_atomic_long frames;    /* frames played */
    tarn_sound_atomic_long transfers; /* writes asked, refused ones too */
    tarn_sound_atomic_long resumes;   /* resumes asked */
    tarn_sound_atomic_int open;       /* PCMs open */
    tarn_sound_atomic_int full;       /* the buffer holds as much as it can (seen at the last look) */
    int ready[2];                     /* a pipe, readable while the device takes */
} tarn_sound_control;

/* The module's control block (one per process). */
tarn_sound_control* tarn_sound_device(void);
/* Switches the device to a mode; a device that takes again wakes its player. */
void tarn_sound_set_mode(int mode);

#ifdef __cplusplus
}

#include <dlfcn.h>
#include <stdlib.h>

#include <string>

namespace simsound {

// The module loaded (or kept loaded) here, and its control block; nullptr when it cannot be loaded.
inline tarn_sound_control* device() {
    static void* module = dlopen(TARN_SOUND_MODULE, RTLD_NOW);
    auto* get = module != nullptr
                    ? reinterpret_cast<tarn_sound_control* (*)()>(dlsym(module, "tarn_sound_device"))
                    : nullptr;
    return get != nullptr ? get() : nullptr;
}

inline void setMode(int mode) {
    static void* module = dlopen(TARN_SOUND_MODULE, RTLD_NOW);
    auto* set =
        module != nullptr ? reinterpret_cast<void (*)(int)>(dlsym(module, "tarn_sound_set_mode")) : nullptr;
    if (set != nullptr) {
        set(mode);
    }
}

// ALSA's configuration (a file for ALSA_CONFIG_PATH) that makes the device "default".
inline std::string config() {
    return std::string("pcm_type.tarnsound { lib \"") + TARN_SOUND_MODULE +
           "\" }\npcm.!default { type tarnsound }\n";
}

}  // namespace simsound

#endif

#endif
