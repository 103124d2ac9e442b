/* A native caller of the installed libdovrril: its card services and its AT channel's tokenizer. */
#include <stdio.h>
#include <string.h>

#include "dovrril.h"

int main(void) {
    char line[] = "+CSQ: 17,99";
    char* cursor = line;
    int rssi = 0;
    if (at_tok_start(&cursor) != 0 || at_tok_nextint(&cursor, &rssi) != 0 || rssi != 17) return 1;
    /* Linked, not called: they need the modem. */
    char* (*volatile imsi)(void) = dsatvend_get_imsi;
    int (*volatile dial)(const char*, AtReply**) = at_send_dial_command;
    (void)imsi;
    (void)dial;
    printf("dovrril caller: %d\n", rssi);
    return 0;
}
