/* Audio module: digital audio set-up, the audio state (callback 4), alert sound mode
 * and the I2S sampling rate. */
#ifndef GSM_AUDIO_H
#define GSM_AUDIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { CB_SAMPLINGRATE = 34 };

typedef void (*gsm_audio_cb_t)(int error);
typedef void (*gsm_alert_cb_t)(int mode, int error);

void* gsm_InitAudio(const char* intrface_name);
void* gsm_CloseAudio(void);
int gsm_SetActiveAudio(void* owner);
int gsm_GetSamplingRate(int* out);
int gsm_SetSamplingRate(int rate, gsm_audio_cb_t cb);
int gsm_SetSideTone(int mode, gsm_audio_cb_t cb);
int gsm_GetSideTone(gsm_alert_cb_t cb);

#ifdef __cplusplus
}
#endif

#endif
