/*
 * Turns a "+CEER:" answer with its three numbers into readable log lines. gsm_CEERService hands
 * the answer to gsm_CeerDecodeLine, which parses the numbers and asks first gsm_CeerHeading and
 * then gsm_CeerReason for a text. Both go through findLocation to one row of kLocations, and that
 * row points to the reasons of its own location, so a reason number has no meaning without the
 * location. The tables are constant, and the lookups return pointers into them that a caller
 * neither frees nor changes.
 */
#include "nad/gsmlib/gsm/gsm_ceer.h"

#include <stddef.h>

#include "nad/gsmlib/gsm/gsm_text.h"
#include "nad/gsmlib/platform/gsm_log.h"

/* One reason number with its log format. The text itself becomes the format of GSM_DBG with the
   tag as the sole argument, so a new text needs exactly one "%s" and would have to write a literal
   percent sign as "%%". */
typedef struct {
    int reason;
    const char* text;
} ceer_reason_t;

/* One location with its heading and its reasons. A location without a reason table has a null
   pointer and a count of 0; the zero count is what keeps gsm_CeerReason from reading through that
   pointer, so the two must be set together. */
typedef struct {
    int location;
    const char* heading;
    const ceer_reason_t* reasons;
    size_t count;
} ceer_location_t;

/* Only 249 has a text here; with another number the log ends at the heading. */
static const ceer_reason_t kLoc1[] = {
    {249, "%s -> L2 Error"},
};
/* The numbers have gaps (6 and 7 are not listed), so rows are searched by number and never
   indexed. */
static const ceer_reason_t kLoc2[] = {
    {0, "%s -> Normal event"},
    {1, "%s -> Abnormal release, unspecified"},
    {2, "%s -> Abnormal release, channel unacceptable"},
    {3, "%s -> Abnormal release, timer expired"},
    {4, "%s -> Abnormal release, no activity on the radio path"},
    {5, "%s -> Pre-emptive release"},
    {8, "%s -> Handover impossible, timing advance out of range"},
    {9, "%s -> Channel mode unacceptable"},
    {10, "%s -> Frequency not implemented"},
    {65, "%s -> Call already cleared"},
    {95, "%s -> Semantically incorrect message"},
    {96, "%s -> Invalid mandatory information"},
    {97, "%s -> Message type non-existent or not implemented"},
    {98, "%s -> Message type not compatible with protocol state"},
    {100, "%s -> Conditional information element error"},
    {101, "%s -> No cell allocation available"},
    {111, "%s -> Protocol error unspecified"},
};
/* Numbers overlap those of kLoc2 with other meanings: 3 is an expired timer there and a barred
   access class here. A new row must therefore go into the table of its own location. */
static const ceer_reason_t kLoc3[] = {
    {1, "%s -> Racchs not answered"},
    {2, "%s -> Racchs rejected"},
    {3, "%s -> Access class of the SIM is barred by the network provider"},
    {4, "%s -> SABM failure"},
    {5, "%s -> Radio link counter expiry or PerformAbnormalRelease"},
    {6, "%s -> Confirm ABORT of the MM"},
    {7, "%s -> Respond to DEACT REQ"},
    {8, "%s -> Loss of coverage"},
    {9, "%s -> Reestablishment not possible"},
    {10, "%s -> T3122_STILL_RUNNING"},
    {11, "%s -> CELL_SELECTION_IN_PROGRESS"},
    {12, "%s -> RESPONDING_TO_PAGING"},
    {13, "%s -> LOCATION_AREA_CODE_HAS_CHANGED"},
    {14, "%s -> CIRCUIT_SWITCHED_NOT_AVAILABLE"},
};
/* Reached through location 4 only. Location 6 names the same annex in its heading but has no
   reasons, so "+CEER: 6,11,0" logs the heading alone, while "+CEER: 4,11,0" also logs "PLMN not
   allowed". */
static const ceer_reason_t kLoc4[] = {
    {2, "%s -> IMSI unknown in HLR"},
    {3, "%s -> Illegal MS"},
    {4, "%s -> IMSI unknown in VLR"},
    {5, "%s -> IMEI not accepted"},
    {6, "%s -> Illegal ME"},
    {7, "%s ->GPRS services not allowed"},
    {8, "%s ->GPRS services not allowed in combination with non-GPRS services"},
    {9, "%s ->MS identity cannot be identified by the network"},
    {10, "%s ->Implicitly detached"},
    {11, "%s -> PLMN not allowed"},
    {12, "%s -> Location Area not allowed"},
    {13, "%s -> Roaming not allowed in this location area"},
    {14, "%s ->GPRS services not allowed in current PLMN"},
    {16, "%s ->MSC temporarily unreachable"},
    {17, "%s -> Network failure"},
    {22, "%s -> Congestion"},
    {25, "%s -> PDP context is deactivated because of a LLC or SNDCP failure"},
    {32, "%s -> Service option not supported"},
    {33, "%s -> Requested service option not subscribed"},
    {34, "%s -> Service option temporarily out of order"},
    {38, "%s -> Call cannot be identified"},
    {95, "%s -> Semantically incorrect message"},
    {96, "%s -> Invalid mandatory information"},
    {97, "%s ->Message type non-existent or not implemented"},
    {98, "%s ->Message not compatible with protocol state"},
    {99, "%s ->Information element non-existent or not implemented"},
    {100, "%s ->Conditional information element error"},
    {101, "%s ->Messages not compatible with protocol state"},
    {111, "%s ->Protocol error, unspecified"},
};
/* Not interchangeable with kLoc4, although both concern mobility management: 17 is a failed
   registration with an early retry here and a network failure there. */
static const ceer_reason_t kLoc5[] = {
    {1, "%s -> No SIM available"},
    {8, "%s -> No MM connection"},
    {9, "%s -> Authentification failure"},
    {11, "%s -> MM performs detach"},
    {17, "%s -> Registration failed and will be re-attempted in a short term"},
    {18, "%s -> CM connection establishment failed"},
    {19, "%s -> Registration failed and will be re-attempted in a long term"},
    {20, "%s -> RR connection is released"},
    {21, "%s -> MS tries to register"},
    {22, "%s -> SPLMN is not available"},
    {23, "%s -> An MTC is in progresss"},
    {24, "%s -> TA PLMN scan is in progress"},
    {25, "%s -> The MM is detached, the MS is in MS class C GPRS only"},
    {26, "%s -> The maximum numbers of CM connections is exceeded"},
    {27, "%s -> The MM is not registered"},
    {28, "%s ->The MM state is incompatible"},
};
/* "+CEER: 8,17,0" selects this table, and row 17 logs "gsm_CEERService -> User busy" below the
   heading. Numbers between the rows, such as 2 or 20, give no reason. */
static const ceer_reason_t kLoc8[] = {
    {1, "%s -> Unassigned (unallocated) number"},
    {3, "%s -> SNo route to destination"},
    {8, "%s -> Operator determined barring"},
    {16, "%s -> Normal call clearing"},
    {17, "%s -> User busy"},
    {18, "%s -> No user responding"},
    {19, "%s -> User alerting, no answerg"},
    {21, "%s -> Call rejected"},
    {22, "%s -> Number changed"},
    {25, "%s -> Pre-emption"},
    {26, "%s -> Non-selected user clearing"},
    {27, "%s -> Destination out of order"},
    {28, "%s -> Invalid number format (incomplete number)"},
    {29, "%s -> Facility rejected"},
    {30, "%s -> Response to STATUS ENQUIRY"},
    {31, "%s -> Normal, unspecified"},
    {34, "%s ->No circuit/channel available"},
    {38, "%s -> Network out of order"},
    {41, "%s -> Temporary failure"},
    {42, "%s -> Switching equipment congestion"},
    {43, "%s -> Access information discarded"},
    {44, "%s -> Requested circuit/channel not available"},
    {47, "%s -> Resource unavailable, unspecified"},
    {49, "%s -> Quality of service unavailable"},
    {50, "%s -> Requested facility not subscribed"},
    {55, "%s -> Incoming calls barred within the CUG"},
    {57, "%s -> Bearer capability not authorized"},
    {58, "%s -> Bearer capability not presently available"},
    {63, "%s -> Service or option not available, unspecified"},
    {65, "%s -> Bearer service not implemented"},
    {68, "%s -> ACM equal or greater than ACMmax"},
    {69, "%s -> Requested facility not implemented"},
    {70, "%s -> Only restricted digital information bearer capability is available"},
    {79, "%s -> service or option not implemented, unspecified"},
    {81, "%s -> Invalid transaction identifier value"},
    {87, "%s -> User not member of CUG"},
    {88, "%s -> Incompatible destination"},
    {91, "%s -> Invalid transit network selection"},
    {95, "%s -> Semantically incorrect message"},
    {96, "%s -> Invalid mandatory information"},
    {97, "%s -> Message type non-existant or not implemented"},
    {98, "%s -> Message type not comaptible with protocol state"},
    {99, "%s -> Information element non-existent or not implemented"},
    {100, "%s -> Conditional information element error"},
    {101, "%s -> Message not compatible with protocol"},
    {102, "%s -> Recovery on timer expiry"},
    {111, "%s -> Protocol error, unspecified"},
    {127, "%s -> Interworking, unspecified"},
};
/* Reason 300 does not fit into eight bits, so the reason number must not be narrowed to a byte on
   its way here. */
static const ceer_reason_t kLoc9[] = {
    {2, "%s -> Service not available"},
    {3, "%s -> Hold procedure not available"},
    {4, "%s -> Temporary no service, previous procedure not yet finished"},
    {7, "%s -> Mobile received a release (complete) message during a modify procedure (modify reject)"},
    {10, "%s -> Number not included in FDN list"},
    {300, "%s -> Called party barred incoming call"},
};
/* The row equals number 102 of kLoc8 but has to be repeated, since a lookup never falls back to
   the table of another location. */
static const ceer_reason_t kLoc50[] = {
    {102, "%s -> Recovery on timer expiry"},
};
/* 255 is an ordinary row and no default: an unlisted number such as 6 yields null and logs no
   reason, not "Undefined". */
static const ceer_reason_t kLoc241[] = {
    {0, "%s -> Regular deactivation of the call"},
    {1, "%s -> Action temporarily not allowed"},
    {2, "%s -> Wrong connection type"},
    {3, "%s -> Specified data service profile invalid"},
    {4, "%s -> PDP type or address is unknown"},
    {5, "%s -> FDN Check was not successful; GPRS Attach and PDP Context Activation blocked"},
    {9, "%s -> GPRS service not available"},
    {255, "%s -> Undefined"},
};
/* As in kLoc241, "Undefined" appears only when the answer itself carries 255; reason 2 gives null. */
static const ceer_reason_t kLoc243[] = {
    {0, "%s -> Regular call deactivation"},
    {1, "%s -> LCP stopped"},
    {255, "%s -> Undefined"},
};
/* The order of the rows does not matter, but a location may appear only once, because the first
   match hides a later one. The counts come from sizeof, so a row added to a reason table is found
   without further change; this works only while the reason tables are arrays defined above this
   point. */
static const ceer_location_t kLocations[] = {
    {0, "%s -> No error (default)", NULL, 0},
    {1, "%s -> SIEMENS L2 cause", kLoc1, sizeof(kLoc1) / sizeof(kLoc1[0])},
    {2, "%s -> GSM cause for L3 Radio Resource Sublayer (GSM 04.08 annex F)", kLoc2,
     sizeof(kLoc2) / sizeof(kLoc2[0])},
    {3, "%s -> SIEMENS cause for L3 Radio Resource Sublayer)", kLoc3, sizeof(kLoc3) / sizeof(kLoc3[0])},
    {4, "%s -> GSM cause for L3 Mobility Management (GSM 04.08 annex G)", kLoc4,
     sizeof(kLoc4) / sizeof(kLoc4[0])},
    {5, "%s -> SIEMENS cause for L3 Mobility Management", kLoc5, sizeof(kLoc5) / sizeof(kLoc5[0])},
    {6, "%s -> GSM cause for L3 Mobility Management via MMR-SAP (GSM 04.08 annex G)", NULL, 0},
    {8, "%s -> GSM cause for L3 Call Control (GSM 04.08 10.5.4.11 and annex H)", kLoc8,
     sizeof(kLoc8) / sizeof(kLoc8[0])},
    {9, "%s -> SIEMENS cause for L3 Call Control", kLoc9, sizeof(kLoc9) / sizeof(kLoc9[0])},
    {12, "%s -> GSM cause for L3 SMS CP Entity)", NULL, 0},
    {13, "%s -> SIEMENS cause for L3 SMS CP Entity", NULL, 0},
    {14, "%s -> GSM cause for L3 SMS RL Entity", NULL, 0},
    {16, "%s -> GSM cause for L3 SMS TL Entity", NULL, 0},
    {17, "%s -> SIEMENS cause for L3 SMS TL Entity", NULL, 0},
    {21, "%s -> GSM cause for L3 Call-related Supplementary Services", NULL, 0},
    {22, "%s -> SIEMENS cause for L3 Call-related Supplementary Services", NULL, 0},
    {33, "%s -> SIEMENS cause for Supplementary Services Manager", NULL, 0},
    {34, "%s -> Network cause for Supplementary Services (GSM 04.08 10.5.4.11 and annex H)", NULL, 0},
    {35, "%s -> Supplementary Services network error (GSM 04.80 3.6.6)", NULL, 0},
    {48, "%s -> GSM cause for GPRS Mobility Management (GSM 04.08 annex G.6)", NULL, 0},
    {49, "%s -> SIEMENS cause for GPRS Mobility Management", NULL, 0},
    {50, "%s -> GSM cause for Session Management (GSM 04.08 annex I)", kLoc50,
     sizeof(kLoc50) / sizeof(kLoc50[0])},
    {127, "%s -> SIEMENS cause for protocol module or other local cause", NULL, 0},
    {128, "%s -> Supplementary Services general problem (GSM 04.80 3.6.7)", NULL, 0},
    {129, "%s -> Supplementary Services invoke problem (GSM 04.80 3.6.7)", NULL, 0},
    {130, "%s -> Supplementary Services result problem (GSM 04.80 3.6.7)", NULL, 0},
    {131, "%s -> Supplementary Services error problem (GSM 04.80 3.6.7)", NULL, 0},
    {241, "%s -> SIEMENS cause for GPRS API", kLoc241, sizeof(kLoc241) / sizeof(kLoc241[0])},
    {243, "%s -> SIEMENS cause for PPP/IP-Stack", kLoc243, sizeof(kLoc243) / sizeof(kLoc243[0])},
};

/* Linear search, as the location numbers are sparse (6 is followed by 8, and 131 by 241). An
   unlisted number, negative ones included, gives null, which both callers test before they use the
   row. */
static const ceer_location_t* findLocation(int location) {
    for (size_t i = 0; i < sizeof(kLocations) / sizeof(kLocations[0]); ++i) {
        if (kLocations[i].location == location) {
            return &kLocations[i];
        }
    }
    return NULL;
}

const char* gsm_CeerHeading(int location) {
    const ceer_location_t* loc = findLocation(location);
    return loc != NULL ? loc->heading : NULL;
}

/* Finds the location first and then scans only its reasons. Null has three causes that the caller
   cannot tell apart: the location is not listed, it has no reason table, or its table lacks the
   number. */
const char* gsm_CeerReason(int location, int reason) {
    const ceer_location_t* loc = findLocation(location);
    if (loc == NULL) {
        return NULL;
    }
    for (size_t i = 0; i < loc->count; ++i) {
        if (loc->reasons[i].reason == reason) {
            return loc->reasons[i].text;
        }
    }
    return NULL;
}

/* Logs up to four lines: the raw answer, the three numbers, the heading and the reason. A step
   that fails ends the decoding but leaves the earlier lines in the log, so for an unlisted
   location such as 7 the numbers can still be read there. */
void gsm_CeerDecodeLine(const char* line) {
    static const char tag[] = "gsm_CEERService";
    GSM_DBG(GSM_LOG_LEV1, "%s %s ", tag, line);
    int32_t location = 0;
    int32_t reason = 0;
    int32_t ss = 0;
    /* All three numbers must convert. An answer with only two of them, or a line of another kind,
       leaves just the raw text in the log. */
    if (gsm_sscanf(line, "+CEER: %d,%d,%d", &location, &reason, &ss) != 3) {
        return;
    }
    GSM_DBG(GSM_LOG_LEV1, "%s locationID:%d,reason:%d,ssRelease:%d ", tag, (int)location, (int)reason,
            (int)ss);
    const char* heading = gsm_CeerHeading(location);
    if (heading == NULL) {
        return;
    }
    /* Logged before the reason because a text such as "Invalid mandatory information" occurs under
       locations 2, 4 and 8, and only the heading tells them apart. */
    GSM_DBG(GSM_LOG_LEV1, heading, tag);
    const char* text = gsm_CeerReason(location, reason);
    /* Null is a normal result here, since many locations list no reasons; the heading is then the
       last line. */
    if (text != NULL) {
        GSM_DBG(GSM_LOG_LEV1, text, tag);
    }
}

/* Reads the buffer only while there is a current command and it is in the CMD_LINE state; the null
   test has to come first. The result is 2 in either case, so the caller does not learn whether a
   report was decoded. */
int32_t gsm_CEERService(io_data_t* io) {
    if (io->CurrentCmd != NULL && io->CurrentCmd->state == CMD_LINE) {
        gsm_CeerDecodeLine(io->buffer);
    }
    return 2;
}
