/*
 * Checks PINs, dial strings, DTMF digits and access point names for length and allowed characters,
 * and masks secrets in text meant for the log. The checks call lengthOk first, since it rejects
 * null before a character is read. gsm_MaskForLog moves along a bounded copy and calls
 * maskStoredPin and maskParams on it, so the command itself stays unchanged.
 */
#include "nad/gsmlib/gsm/gsm_check.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

/* Looks at no more than maxLen + 1 characters, enough to tell an overlong text from one that just
   fits. */
static int lengthOk(const char* text, size_t minLen, size_t maxLen) {
    if (text == NULL) {
        return 0;
    }
    size_t len = strnlen(text, maxLen + 1);
    return len >= minLen && len <= maxLen;
}

/* An empty text passes, so a minimum length must come from lengthOk. */
static int allIn(const char* text, const char* allowed) {
    for (; *text != '\0'; ++text) {
        if (strchr(allowed, *text) == NULL) {
            return 0;
        }
    }
    return 1;
}

int gsm_IsValidPin(const char* text, size_t minLen, size_t maxLen) {
    return lengthOk(text, minLen, maxLen) && allIn(text, "0123456789");
}

int gsm_IsValidDialString(const char* text, size_t maxLen) {
    return lengthOk(text, 1, maxLen) && allIn(text, "0123456789*#+ABCDabcdpPwW,!@Tt");
}

int gsm_IsValidDtmf(const char* text, size_t maxLen) {
    return lengthOk(text, 1, maxLen) && allIn(text, "0123456789*#ABCDabcd");
}

int gsm_IsValidApn(const char* text, size_t maxLen) {
    if (!lengthOk(text, 0, maxLen)) {
        return 0;
    }
    /* Counts the characters since the last dot, which makes ".a", "a..b" and "a." fail; an empty
       name is accepted. */
    size_t label = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '.') {
            if (label == 0) {
                return 0;
            }
            label = 0;
        } else if (isalnum((unsigned char)*p) || *p == '-') {
            label++;
        } else {
            return 0;
        }
    }
    return text[0] == '\0' || label > 0;
}

/* Commands whose parameters from the given index on are secret. */
static const struct {
    const char* name;
    /* Zero-based comma field: with 1, +CPWD="SC","1234","5678" becomes +CPWD="SC","****","****". */
    int firstSecret;
} kSecret[] = {
    {"+CPIN=", 0}, {"+CPIN2=", 0}, {"+CPWD=", 1}, {"+CLCK=", 2}, {"+CPBS=", 1}, {"^SPIC=", 1},
};

/* ATD service codes that carry PINs and PUKs (change and unblock). */
static const char* const kSecretCodes[] = {"D**04", "D**042", "D**05", "D**052"};

/* Returns the index where masking stopped: the end of the text, a line end, or a semicolon outside
   quotes, after which another command may follow. Quotes stay visible, while commas and semicolons
   inside them count as data. */
static size_t maskParams(char* s, int firstSecret) {
    size_t i = 0;
    int field = 0;
    int quoted = 0;
    for (; s[i] != '\0' && s[i] != '\r' && s[i] != '\n'; ++i) {
        char c = s[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && c == ';') {
            break;
        } else if (!quoted && c == ',') {
            field++;
        } else if (field >= firstSecret) {
            s[i] = '*';
        }
    }
    return i;
}

/* The stored PIN is string parameter 1: "+CSRC=0,1,<pin>" writes it, "+CSRC: <pin>" answers a
 * read (the answer does not name its parameter, so every read answer is masked). */
static size_t maskStoredPin(char* s) {
    static const char kWrite[] = "+CSRC=0,1,";
    static const char kAnswer[] = "+CSRC: ";
    size_t n = 0;
    if (strncasecmp(s, kWrite, sizeof(kWrite) - 1) == 0) {
        n = sizeof(kWrite) - 1;
    } else if (strncasecmp(s, kAnswer, sizeof(kAnswer) - 1) == 0) {
        n = sizeof(kAnswer) - 1;
    } else {
        return 0;
    }
    return n + maskParams(s + n, 0);
}

void gsm_MaskForLog(const char* cmd, char* out, size_t size) {
    if (size == 0) {
        return;
    }
    if (cmd == NULL) {
        out[0] = '\0';
        return;
    }
    size_t len = strnlen(cmd, size - 1);
    memcpy(out, cmd, len);
    out[len] = '\0';
    for (size_t i = 0; out[i] != '\0'; ++i) {
        i += maskStoredPin(out + i);
        /* Masking may have ended on the terminator; without this test the loop's ++i would step
           past it. */
        if (out[i] == '\0') {
            break;
        }
        for (size_t k = 0; k < sizeof(kSecret) / sizeof(kSecret[0]); ++k) {
            size_t n = strlen(kSecret[k].name);
            if (strncasecmp(out + i, kSecret[k].name, n) == 0) {
                i += n + maskParams(out + i + n, kSecret[k].firstSecret);
                break;
            }
        }
        if (out[i] == '\0') {
            break;
        }
        for (size_t k = 0; k < sizeof(kSecretCodes) / sizeof(kSecretCodes[0]); ++k) {
            size_t n = strlen(kSecretCodes[k]);
            /* The required star keeps "D**04" from matching "D**042". In "D**04*1234*5678*5678#"
               the code and the '#' remain, with only stars between them. */
            if (strncasecmp(out + i, kSecretCodes[k], n) == 0 && out[i + n] == '*') {
                for (size_t j = i + n + 1; out[j] != '\0' && out[j] != '#' && out[j] != '\r' && out[j] != ';';
                     ++j) {
                    if (out[j] != '*') {
                        out[j] = '*';
                    }
                }
                break;
            }
        }
        if (out[i] == '\0') {
            break;
        }
    }
}
