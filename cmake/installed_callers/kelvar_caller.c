/* A native caller of the installed libkelvar: its codec parameter blocks. */
#include <stdio.h>

#include "kelvar.h"

int main(void) {
    /* Linked, not called: it needs a controller. */
    int (*volatile command)(unsigned int) = set_cortex_command;
    (void)command;
    if (sizeof write_codec_config_enhanced_cmd_param != 26) return 1;
    printf("kelvar caller: %u\n", (unsigned)set_host_codec_sample_freq_16_khz_cmd_param[0]);
    return 0;
}
