#ifndef KELVAR_H
#define KELVAR_H
/*
 * libkelvar: switches features of the Bluetooth controller chip on (BLE, ANT and wide-band speech
 * firmware scripts) and configures the controller's and the host's voice codec.
 *
 * One call at a time: bt_cortex_info and the script loader are single globals.
 */
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The controller identity left by the last call of set_cortex_command. */
typedef struct BtCortexInfo {
    int32_t sock;        /* raw HCI socket of the running call; -1 when opening failed */
    uint16_t lmp_subver; /* LMP subversion reported by the controller */
    uint16_t chip;       /* bits 10-14 of lmp_subver */
    uint16_t min_ver;    /* printed, never written by the library */
    uint16_t maj_ver;    /* bits 7-9 of lmp_subver, plus 8 when bit 15 is set */
} BtCortexInfo;

extern BtCortexInfo bt_cortex_info;

/* Command numbers: 1 BLE, 2 ANT, 3 wide-band speech script; 11 CVSD, 12 mSBC codec.
 * Returns 0 on success or when there is nothing to do, -1 on failure with errno set. */
int set_cortex_command(unsigned int command);

/* Parameters of the vendor codec configuration command (opcode 0xFD06). */
extern const uint8_t write_codec_config_sample_freq_8_khz_cmd_param[34];
extern const uint8_t write_codec_config_sample_freq_16_khz_cmd_param[34];
/* Parameters of the vendor host-codec command (opcode 0xFD36). */
extern const uint8_t set_host_codec_sample_freq_8_khz_cmd_param[9];
extern const uint8_t set_host_codec_sample_freq_16_khz_cmd_param[9];
/* For outside callers; the library does not send it. */
extern const uint8_t write_codec_config_enhanced_cmd_param[26];

#ifdef __cplusplus
}
#endif

#endif /* KELVAR_H */
