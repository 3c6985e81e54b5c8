/*
 * Sets up the module's digital audio by AT commands and keeps one static record that all functions
 * here share. gsm_InitAudio queues a fixed series of commands; later "+CIEV:" lines reach
 * CIEVService, which updates the indicators and has gsm_NotifyAudioState report a change. Requests
 * to the module go out as gsm_retry_t records, whose onDone passes the result to the caller's
 * callback. Apart from gsm_InitAudio and gsm_SetActiveAudio, the public functions refuse to work
 * while open is 0.
 */
#include "nad/gsmlib/gsm/gsm_audio.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "debug/OSW_debug.h"
#include "nad/gsmlib/gsm/gsm_engine.h"
#include "nad/gsmlib/gsm/gsm_parser.h"
#include "nad/gsmlib/gsm/gsm_retry.h"
#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/module/gsm_module.h"
#include "nad/gsmlib/platform/gsm_log.h"

typedef struct {
    int audioInd;
    int callInd;
    int sounderInd;
    /* Owner set by gsm_SetActiveAudio; it is compared with null and not dereferenced here. */
    void* active;
    /* Last state reported. It starts at 0, so the first callback comes when a source turns active. */
    int32_t state;
    int alertMode;
    int32_t rate;
    io_data_t* io;
    os_mutex_t* mutex;
    volatile int open;
} gsm_audio_t;

static gsm_audio_t audio;

static const char kUAPT0[] = "AT+UAPT=0\r\n";
static const char kUI2SQ[] = "AT+UI2S?\r\n";

static void gsm_NotifyAudioState(void) {
    /* One active source is enough. A call indicator of 1 followed by a sounder indicator of 1
       gives a single callback with 1; the 0 follows when both are back at 0 and no owner is set. */
    int32_t state = (audio.audioInd || audio.sounderInd || audio.callInd || audio.active != NULL) ? 1 : 0;
    GSM_DBG(GSM_LOG_LEV5, "%s au_ind:%d,snd_ind:%d,cl_ind:%d,extauf:%d,au_state:%d", "gsm_NotifyAudioState",
            audio.audioInd, audio.sounderInd, audio.callInd, audio.active != NULL, (int)state);
    if (state != audio.state) {
        audio.state = state;
        gsm_CallCallBack(CB_AUDIOSTATE, &audio.state);
    }
}

static int32_t CIEVService(io_data_t* io) {
    if (!audio.open) {
        return 2;
    }
    int32_t v;
    if (gsm_sscanf(io->buffer, "+CIEV: audio,%d", &v) == 1) {
        audio.audioInd = v;
    }
    if (gsm_sscanf(io->buffer, "+CIEV: sounder,%d", &v) == 1) {
        audio.sounderInd = v;
    }
    if (gsm_sscanf(io->buffer, "+CIEV: call,%d", &v) == 1) {
        audio.callInd = v;
    }
    gsm_NotifyAudioState();
    return 2;
}

static int32_t gsm_GetAudioParamService(io_data_t* io) {
    if (!audio.open || io->CurrentCmd->state != CMD_LINE) {
        return 2;
    }
    int32_t rate;
    if (gsm_sscanf(io->buffer, "+UI2S: %*d,%*d,%*d,%d,%*d", &rate) == 1) {
        /* The module's value 3 is known to callers as 1, the reverse of the mapping in
           gsm_SetSamplingRate: "+UI2S: 8,1,0,3,0" stores and reports 1. */
        if (rate == 3) {
            rate = 1;
        }
        osMutexLock(audio.mutex);
        audio.rate = rate;
        osMutexUnLock(audio.mutex);
        GSM_DBG(GSM_LOG_LEV2, "%s srate:%d", "gsm_GetAudioParamService", (int)rate);
        /* The callback runs with the mutex released and works on a local copy. */
        int32_t data = rate;
        gsm_CallCallBack(CB_SAMPLINGRATE, &data);
    }
    return 2;
}

void* gsm_InitAudio(const char* intrface_name) {
    static const char* const kSetup[] = {
        "AT+UAPT=6,1,0,0,0,0\r\n",
        "AT+UAPT=6,1,0,0,1,0\r\n",
        "AT+UAPT=6,1,0,0,2,0\r\n",
        "AT+UAPT=6,1,0,0,3,0\r\n",
        "AT+UAPT=6,1,0,0,4,0\r\n",
        "AT+UAPT=6,1,0,0,5,0\r\n",
        "AT+UAPT=6,1,0,0,6,0\r\n",
        "AT+UAPT=6,1,0,0,7,0\r\n",
        "AT+UAPT=6,1,0,1,2,0\r\n",
        "AT+UAPT=6,1,0,1,3,0\r\n",
        "AT+UAPT=6,1,0,1,4,0\r\n",
        "AT+UAPT=6,1,0,1,5,0\r\n",
        "AT+UAPT=6,1,0,1,6,0\r\n",
        "AT+UAPT=6,1,0,1,7,0\r\n",
        "AT+CLVL=37\r\n",
        "AT+CRSL=3\r\n",
        kUAPT0,
    };
    OSW_ASSERT(intrface_name);
    memset(&audio, 0, sizeof(audio));
    audio.io = eng_GetModuleInterface("gsm_InitAudio", intrface_name);
    if (audio.io == NULL) {
        return NULL;
    }
    audio.mutex = osMutexCreate(1);
    /* Stands until the first answer to the AT+UI2S query; gsm_GetSamplingRate hands it out as it
       is. */
    audio.rate = 255;
    /* Set before "+CIEV:" is registered, since CIEVService ignores lines while it is 0. */
    audio.open = 1;
    io_data_t* io = audio.io;
    gsm_SendAtCommand(io, "AT+UDCONF=31,1\r\n", 10000, 0, NULL, NULL);
    if (gsm_AtCmd(4)[0] != '\0') {
        gsm_SendAtCommand(io, gsm_AtCmd(4), 10000, 0, NULL, NULL);
    }
    if (gsm_AtCmd(5)[0] != '\0') {
        gsm_SendAtCommand(io, gsm_AtCmd(5), 10000, 0, NULL, NULL);
    }
    gsm_RegisterHeader(eng_GetEngineInstance()->parser, "+CIEV:", CIEVService);
    for (size_t i = 0; i < sizeof(kSetup) / sizeof(kSetup[0]); ++i) {
        gsm_SendAtCommand(io, kSetup[i], 10000, 0, NULL, NULL);
    }
    gsm_SendAtCommand(io, kUI2SQ, 1000, 0, gsm_GetAudioParamService, NULL);
    gsm_SendAtCommand(io, "AT\r\n", 1000, 1, NULL, NULL);
    gsm_SendAtCommand(io, "AT\r\n", 1000, 1, NULL, NULL);
    return &audio;
}

void* gsm_CloseAudio(void) {
    if (!audio.open) {
        return NULL;
    }
    /* Cleared first, so that rateDone, run for a request that ends in the release below, queues no
       more commands. */
    audio.open = 0;
    /* Requests still under way end here, and their commands go with the module. */
    gsm_RetryRelease(audio.io, &audio, GSM_RESULT_CLOSED);
    gsm_UnregisterHeader(eng_GetEngineInstance()->parser, "+CIEV:", CIEVService);
    osMutexDestroy(audio.mutex);
    audio.mutex = NULL;
    audio.io = NULL;
    return NULL;
}

int gsm_SetActiveAudio(void* owner) {
    OSW_LIB_LOCK();
    audio.active = owner;
    if (audio.open) {
        gsm_NotifyAudioState();
    }
    return 0;
}

int gsm_GetSamplingRate(int* out) {
    OSW_LIB_LOCK();
    if (!audio.open) {
        return 1;
    }
    osMutexLock(audio.mutex);
    *out = audio.rate;
    osMutexUnLock(audio.mutex);
    return 0;
}

/* A record of one of the module's requests; null when memory is short. */
static gsm_retry_t* newRetry(uint32_t ms, const char* tag) {
    gsm_retry_t* r = gsm_RetryNew(audio.io, ms, tag);
    if (r != NULL) {
        /* Marks the request as this module's, which is what gsm_CloseAudio releases by. */
        r->owner = &audio;
    }
    return r;
}

static void rateDone(gsm_retry_t* r, int error) {
    /* Done after a failure as well: the rate is read back, so audio.rate follows what the module
       reports and not what was asked for. */
    if (audio.open) {
        gsm_SendAtCommand(audio.io, kUAPT0, 10000, 0, NULL, NULL);
        gsm_SendAtCommand(audio.io, kUI2SQ, 1000, 0, gsm_GetAudioParamService, NULL);
    }
    if (r->cb != NULL) {
        ((gsm_audio_cb_t)r->cb)(error);
    }
}

static void errDone(gsm_retry_t* r, int error) {
    if (r->cb != NULL) {
        ((gsm_audio_cb_t)r->cb)(error);
    }
}

int gsm_SetSamplingRate(int rate, gsm_audio_cb_t cb) {
    OSW_LIB_LOCK();
    if (!audio.open) {
        return -1;
    }
    gsm_retry_t* r = newRetry(10000, "gsm_SetSamplingRateService");
    if (r == NULL) {
        return -1;
    }
    /* Replaces the retry count that gsm_RetryNew gave the record; gsm_SetSideTone keeps that
       count. */
    r->retries = 0;
    r->onDone = rateDone;
    r->cb = (void*)cb;
    /* Rate 1 goes out as "AT+UI2S=8,1,0,3,0", rate 2 as "AT+UI2S=8,1,0,2,0". */
    snprintf(r->cmd, sizeof(r->cmd), "AT+UI2S=8,1,0,%d,0\r\n", rate == 1 ? 3 : rate);
    return gsm_RetrySend(r);
}

int gsm_SetSideTone(int mode, gsm_audio_cb_t cb) {
    OSW_LIB_LOCK();
    if (!audio.open) {
        return -1;
    }
    gsm_retry_t* r = newRetry(10000, "gsm_SetSideToneService");
    if (r == NULL) {
        return -1;
    }
    r->onDone = errDone;
    r->cb = (void*)cb;
    snprintf(r->cmd, sizeof(r->cmd), "AT+CALM=%d\r\n", mode);
    return gsm_RetrySend(r);
}

static void calmLine(gsm_retry_t* r, const char* line) {
    int32_t mode;
    /* A null line, or one of another form, leaves the mode as last read. */
    if (line != NULL && gsm_sscanf(line, "+CALM: %d", &mode) == 1) {
        audio.alertMode = mode;
        r->value = mode;
    }
}

static void alertDone(gsm_retry_t* r, int error) {
    /* After an error the mode is the last one read, or 0 if there was none since gsm_InitAudio, so
       the callback has to look at error first. */
    if (r->cb != NULL) {
        ((gsm_alert_cb_t)r->cb)(audio.alertMode, error);
    }
}

int gsm_GetSideTone(gsm_alert_cb_t cb) {
    OSW_LIB_LOCK();
    if (!audio.open) {
        return -1;
    }
    gsm_retry_t* r = newRetry(180000, "gsm_GetSideToneService");
    if (r == NULL) {
        return -1;
    }
    r->retries = 0;
    r->onLine = calmLine;
    r->onDone = alertDone;
    r->cb = (void*)cb;
    snprintf(r->cmd, sizeof(r->cmd), "AT+CALM?\r\n");
    return gsm_RetrySend(r);
}
