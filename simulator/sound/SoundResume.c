/* ALSA answers the resume of a plug-in itself, and only a kernel sound card answers "try again"
 * (-EAGAIN) while it is still waking: a program that links this object has the stand-in device's
 * resume answered so while the test says so. Other devices are resumed by ALSA. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <errno.h>

#include "SoundDevice.h"

int snd_pcm_resume(snd_pcm_t* pcm) {
    void* module = dlopen(TARN_SOUND_MODULE, RTLD_NOW | RTLD_NOLOAD);
    tarn_sound_control* (*get)(void) =
        module != NULL ? (tarn_sound_control * (*)(void)) dlsym(module, "tarn_sound_device") : NULL;
    tarn_sound_control* c = get != NULL ? get() : NULL;
    if (module != NULL) {
        dlclose(module);
    }
    if (c != NULL && atomic_load(&c->open) > 0 && atomic_load(&c->stillWaking)) {
        atomic_fetch_add(&c->resumes, 1);
        return -EAGAIN;
    }
    int (*resume)(snd_pcm_t*) = (int (*)(snd_pcm_t*))dlsym(RTLD_NEXT, "snd_pcm_resume");
    return resume != NULL ? resume(pcm) : -ENOSYS;
}
