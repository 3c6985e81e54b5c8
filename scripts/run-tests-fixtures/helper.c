/* A sanitized helper a test program starts: "undefined" overflows a signed integer (a UBSan
 * report), "sleep N" sleeps N seconds. */
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "undefined") == 0) {
        volatile int largest = INT_MAX;
        printf("%d\n", largest + argc);
        return 0;
    }
    if (argc > 2 && strcmp(argv[1], "sleep") == 0) {
        sleep((unsigned)atoi(argv[2]));
        return 0;
    }
    fprintf(stderr, "usage: helper undefined | sleep N\n");
    return 2;
}
