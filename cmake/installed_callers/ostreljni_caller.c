/* A native caller of the installed libostreljni: its channel state and its AT channel's
 * tokenizer. */
#include <stdio.h>

#include "ostreljni.h"

int main(void) {
    char line[] = "+CREG: 2";
    char* cursor = line;
    int state = 0;
    if (at_tok_start(&cursor) != 0 || at_tok_nextint(&cursor, &state) != 0 || state != 2) return 1;
    if (isCpchannelInitialized() != 0 || modem_type != NULL) return 1;
    /* Linked, not called: they need the modem or a JVM. */
    int (*volatile send)(const char*) = send_at_command;
    jint (*volatile load)(JavaVM*, void*) = JNI_OnLoad;
    (void)send;
    (void)load;
    printf("ostreljni caller: %d\n", state);
    return 0;
}
