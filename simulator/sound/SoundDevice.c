/* The stand-in sound device: an ALSA I/O plug-in whose position, transfers and state follow the
 * control block. */
#define _GNU_SOURCE
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include "SoundDevice.h"

/* The remaining fields start at zero, which means mode TARN_SOUND_TAKES; -1 marks pipe ends not
   yet opened. */
static tarn_sound_control s_control = {.ready = {-1, -1}};
static pthread_once_t s_once = PTHREAD_ONCE_INIT;

static void makeReady(void) {
    /* The byte makes the pipe readable from the start, in line with the initial mode. */
    if (pipe2(s_control.ready, O_CLOEXEC | O_NONBLOCK) == 0) {
        (void)!write(s_control.ready[1], "r", 1);
    }
}

tarn_sound_control* tarn_sound_device(void) {
    pthread_once(&s_once, makeReady);
    return &s_control;
}

/* Empties the pipe and puts one byte back unless the device stalls. TARN_SOUND_FAILS gets the byte
   too, so a waiting player wakes and its next write meets the error. */
void tarn_sound_set_mode(int mode) {
    tarn_sound_control* c = tarn_sound_device();
    atomic_store(&c->mode, mode);
    char byte;
    /* Ends because the pipe is non-blocking: once it is empty, read() returns -1 instead of
       waiting. */
    while (read(c->ready[0], &byte, 1) > 0) {
    }
    if (mode != TARN_SOUND_STALLS) {
        (void)!write(c->ready[1], "r", 1);
    }
}

typedef struct {
    snd_pcm_ioplug_t io;
    snd_pcm_uframes_t position; /* played, up to the boundary (SND_PCM_IOPLUG_FLAG_BOUNDARY_WA) */
} Device;

static int start(snd_pcm_ioplug_t* io) {
    (void)io;
    return 0;
}

static int stop(snd_pcm_ioplug_t* io) {
    (void)io;
    return 0;
}

/* Unless the device stalls, all that was written counts as played. While it stalls the position
   stands still: at position 1000 with a buffer of 4096 frames, full becomes 1 once appl_ptr
   reaches 5096. */
static snd_pcm_sframes_t pointer(snd_pcm_ioplug_t* io) {
    Device* d = io->private_data;
    if (atomic_load(&s_control.mode) != TARN_SOUND_STALLS) {
        d->position = io->appl_ptr;
    }
    atomic_store(&s_control.full, io->appl_ptr - d->position >= io->buffer_size);
    return (snd_pcm_sframes_t)d->position;
}

static snd_pcm_sframes_t transfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                  snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
    (void)areas;
    (void)offset;
    atomic_fetch_add(&s_control.transfers, 1);
    /* Tested before the mode, so a suspend wins over TARN_SOUND_FAILS. The flag is not cleared
       here; resume() does that. */
    if (atomic_load(&s_control.suspend)) {
        snd_pcm_ioplug_set_state(io, SND_PCM_STATE_SUSPENDED);
        return -ESTRPIPE;
    }
    if (atomic_load(&s_control.mode) == TARN_SOUND_FAILS) {
        return -EIO;
    }
    /* The samples are not looked at; returning the whole size tells ALSA that every frame was
       taken. */
    atomic_fetch_add(&s_control.frames, (long)size);
    return (snd_pcm_sframes_t)size;
}

static int prepare(snd_pcm_ioplug_t* io) {
    Device* d = io->private_data;
    /* Starts the count afresh, so pointer() does not compare a new run with the old position. */
    d->position = 0;
    return 0;
}

static int pauseDevice(snd_pcm_ioplug_t* io, int enable) {
    (void)io;
    (void)enable;
    return 0;
}

static int resume(snd_pcm_ioplug_t* io) {
    atomic_fetch_add(&s_control.resumes, 1);
    atomic_store(&s_control.suspend, 0);
    /* The stream comes back as prepared, not running, so playback has to be started again. */
    return snd_pcm_ioplug_set_state(io, SND_PCM_STATE_PREPARED);
}

/* The descriptor ALSA polls is the read end of the pipe, which signals POLLIN, while a player
   waits for POLLOUT; this translates one into the other. */
static int pollRevents(snd_pcm_ioplug_t* io, struct pollfd* fds, unsigned int count,
                       unsigned short* revents) {
    (void)io;
    *revents = count > 0 && (fds[0].revents & POLLIN) ? POLLOUT : (fds[0].revents & POLLERR);
    return 0;
}

static int closeDevice(snd_pcm_ioplug_t* io) {
    free(io->private_data);
    atomic_fetch_sub(&s_control.open, 1);
    return 0;
}

static const snd_pcm_ioplug_callback_t s_callbacks = {
    .start = start,
    .stop = stop,
    .pointer = pointer,
    .transfer = transfer,
    .close = closeDevice,
    .prepare = prepare,
    .pause = pauseDevice,
    .resume = resume,
    .poll_revents = pollRevents,
};

SND_PCM_PLUGIN_DEFINE_FUNC(tarnsound) {
    (void)root;
    (void)conf;
    tarn_sound_control* c = tarn_sound_device();
    Device* d = calloc(1, sizeof(*d));
    if (d == NULL) {
        return -ENOMEM;
    }
    d->io.version = SND_PCM_IOPLUG_VERSION;
    d->io.name = "tarn stand-in sound device";
    d->io.callback = &s_callbacks;
    /* The callbacks receive only the io pointer and find their Device through this field. */
    d->io.private_data = d;
    d->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    d->io.poll_fd = c->ready[0];
    d->io.poll_events = POLLIN;
    int err = snd_pcm_ioplug_create(&d->io, name, stream, mode);
    if (err < 0) {
        /* No PCM was created, so closeDevice() will not run and the memory is freed here. */
        free(d);
        return err;
    }
    static const unsigned int access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    /* Narrows what a player can negotiate to interleaved 16-bit samples, one or two channels and
       8000 to 48000 Hz. The first call that fails ends the chain and leaves its code in err. */
    if ((err = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_ACCESS, 1, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(&d->io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 2)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_RATE, 8000, 48000)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 65536)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(&d->io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64)) < 0) {
        snd_pcm_ioplug_delete(&d->io);
        return err;
    }
    atomic_fetch_add(&c->open, 1);
    *pcmp = d->io.pcm;
    return 0;
}

/* Exports the version symbol that ALSA looks for when it loads the plug-in's open function. */
SND_PCM_PLUGIN_SYMBOL(tarnsound);
