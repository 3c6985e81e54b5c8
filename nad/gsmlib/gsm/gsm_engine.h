/* AT command engine: IO interfaces with two command queues each, one response parser,
 * periodic services and timers, all driven by the 20 ms tick of the gsmlib thread. */
#ifndef GSM_ENGINE_H
#define GSM_ENGINE_H

#include <stdint.h>

#include "nad/gsmlib/common/list.h"
#include "nad/gsmlib/common/serial_interface.h"
#include "nad/gsmlib/platform/os_wrapp.h"

#ifdef __cplusplus
extern "C" {
#endif

#define GSM_TICK_MS 20u
#define GSM_LINE_SIZE 512u
#define GSM_QUEUE_SIZE 32u
#define GSM_GUARD_TICKS 6u
#define GSM_MIN_TIMEOUT_TICKS 2u
#define GSM_RESP_ENTRIES 10

/* Command states. */
#define CMD_QUEUED 1u
#define CMD_SENT 2u
#define CMD_LINE 3u
#define CMD_OK 4u
#define CMD_ERROR 5u
#define CMD_TIMEOUT 6u
/* Dropped by its closing module: never sent. */
#define CMD_DROPPED 7u

/* The result a closing module gives the requests it still owes an answer (a plain ERROR). */
#define GSM_RESULT_CLOSED 100

/* Parse results. */
#define PRS_COMPLETE 0
#define PRS_JOIN 1
#define PRS_CONSUMED 2

typedef struct io_data io_data_t;
typedef int32_t (*eng_cb_t)(io_data_t* io);
typedef void (*eng_serv_fn)(void);
typedef struct at_prs at_prs_t;

typedef struct eng_cmd {
    const char* cmd;
    uint32_t ms;
    uint32_t id;
    uint32_t reserved;
    uint32_t queue;
    eng_cb_t cb;
    void* usrp;
    uint32_t state;
} eng_cmd_t;

typedef struct eng_queue {
    eng_cmd_t ring[GSM_QUEUE_SIZE];
    eng_cmd_t current;
    uint8_t wr;
    uint8_t rd;
    int32_t count;
    os_mutex_t* mutex;
} eng_queue_t;

typedef struct eng_resp {
    int32_t key;
    int32_t value1;
    int32_t value2;
} eng_resp_t;

struct io_data {
    ListEntry links;
    char buffer[GSM_LINE_SIZE + 1];
    uint32_t inbcnt;
    eng_cmd_t* CurrentCmd;
    eng_queue_t q[2];
    eng_resp_t resp[GSM_RESP_ENTRIES];
    uint32_t tmoTicks;
    uint32_t guardTicks;
    uint32_t tmoCount;
    int16_t cme;
    int16_t cms;
    uint8_t channel;
    int32_t errCnt;
    port* port;
};

typedef struct eng_serv {
    ListEntry links;
    eng_serv_fn serv;
    uint32_t period;
    uint32_t elapsed;
    uint32_t single;
} eng_serv_t;

typedef struct eng {
    uint8_t started;
    at_prs_t* parser;
    ListEntry iolist;
    ListEntry servlist;
    uint32_t lock;
    char rbuf[GSM_LINE_SIZE + 1];
    /* Service walk in progress: the next entry and whether the running one was removed. */
    ListEntry* walkNext;
    eng_serv_t* walkCurrent;
    int walkCurrentRemoved;
} eng_t;

eng_t* InitAtEngine(void);
int DeinitAtEngine(void);
eng_t* eng_GetEngineInstance(void);
int eng_StopDataProcesing(void);
int eng_ServiceRoutine(void);

int eng_AddService(eng_t* eng, eng_serv_fn serv);
int eng_RemoveService(eng_t* eng, eng_serv_fn serv);
int eng_StartSingleTimer(uint32_t ms, eng_serv_fn serv);
int eng_StartPeriodicTimer(uint32_t ms, eng_serv_fn serv);
int eng_StopTimer(eng_serv_fn serv);

int32_t gsm_SendAtCommand(io_data_t* io, const char* cmd, uint32_t ms, uint32_t queue, eng_cb_t cb,
                          void* usrp);
int32_t gsm_SendAtCommandIfNotQueued(io_data_t* io, const char* cmd, uint32_t ms, uint32_t queue, eng_cb_t cb,
                                     void* usrp);
int gsm_IsCommandQueued(io_data_t* io, uint32_t id);
int gsm_ReplaceCommandId(io_data_t* io, uint32_t id, const char* cmd, uint32_t ms);
int eng_SendData(io_data_t* io, const char* data, uint32_t extra_ms, eng_cb_t cb);
int eng_CloseTransaction(io_data_t* io, int result);
/* The command with this id, when it is in flight, ends by time-out at the latest ms from now;
 * 1 when it is in flight, else 0. */
int eng_LimitTimeout(io_data_t* io, uint32_t id, uint32_t ms);
/* Writes ESC (0x1B): a module still waiting for data after its "> " prompt drops it. */
void eng_CancelData(io_data_t* io);
void eng_LockCommandProcessing(uint32_t ms);

/* What a closing module does with one of the commands of an interface. */
typedef enum {
    ENG_KEEP = 0,   /* not the module's */
    ENG_DETACH = 1, /* sent as queued; its answer goes nowhere */
    ENG_DROP = 2,   /* its text or its argument goes with the module: never sent */
} eng_owner_t;
typedef eng_owner_t (*eng_owner_fn)(const eng_cmd_t* cmd, void* arg);
/* Lets go of a closing module's commands on io, queued and in flight, as owned() says (the one
 * in flight is detached either way); each command owned is passed to released() first, which
 * finishes what the command owed. */
void eng_ReleaseCommands(io_data_t* io, eng_owner_fn owned, void (*released)(const eng_cmd_t* cmd, void* arg),
                         void* arg);
void eng_ClearOutputCmdQueues(void);

io_data_t* eng_CreateIOInterface(const char* desc);
/* Opens an already created port record and adds its interface (frees the record on failure). */
io_data_t* eng_AttachIOInterface(port* p);
int eng_DestroyIOInterface(const char* desc);
int eng_AddIOInterface(eng_t* eng, io_data_t* io);
int eng_RemoveIOInterface(eng_t* eng, io_data_t* io);
io_data_t* eng_GetIOInterfaceForDesc(eng_t* eng, const char* desc);
/* The interface a module starts on; null, with the module's error line, when there is none. */
io_data_t* eng_GetModuleInterface(const char* module, const char* desc);
uint32_t eng_GetNumberTimeoutsForIf(const char* desc);
uint32_t eng_GetNumberTimeouts(void);

void SetIOErrorCnt(io_data_t* io, int32_t n);
int ResponseRequest(eng_resp_t* table, int32_t key, eng_resp_t* out);
void ClearATResponseQueue(eng_resp_t* table);

/* Port name after its last "/". */
const char* eng_ShortName(const io_data_t* io);

#ifdef __cplusplus
}
#endif

#endif
