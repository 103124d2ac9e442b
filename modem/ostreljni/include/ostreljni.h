#ifndef OSTRELJNI_OSTRELJNI_H
#define OSTRELJNI_OSTRELJNI_H
/*
 * libostreljni: keeps one AT channel open to the modem (the CP) and bridges two Java natives to it.
 *
 * The CP channel is chosen by `modem_type`, matched by prefix against three keywords in this
 * order: "6085" opens "/dev/mux_qsc6", "mtk" opens "/dev/mux_mtk7", "tarvik" opens "/dev/ttyUSB2".
 * A type that begins with none of them, or a NULL type, selects no device. Every initialisation
 * reads "/sys/devices/platform/xmm_power/state" and only logs when it does not say "ON".
 *
 * Initialisation rules:
 *   - while a channel is open and the type begins with "tarvik", an initialisation reuses it
 *     (no open, no handshake). A channel whose reader has ended (the modem hung up) or that was
 *     closed with at_close or at_port_close is not open: it is closed and opened afresh, so the
 *     next send recovers once the device is back. The library sets the AT channel's
 *     reader-closed callback (at_set_on_reader_closed) for this on every opening; a caller that
 *     replaces it loses that recovery;
 *   - any other initialisation closes an earlier channel first, then opens the device again and
 *     handshakes, so no earlier descriptor or reader is left running;
 *   - the initialised flag is never set by an initialisation (isCpchannelInitialized reports 0):
 *     every send goes through atInitCpChannel, which the "tarvik" reuse keeps cheap;
 *   - atInitCpChannel and atFiniCpchannel are serialised with each other across threads.
 *
 * The AT channel and its tokenizer (atchannel.h, at_tok.h) are exported from this library too;
 * the JNI entry point JNI_OnLoad is declared by <jni.h>. It registers the natives saveLogNow and
 * setWaterlineAndTime on "com/velmora/ostrel/OstrelJniInterface"; the natives themselves are
 * reached only through that registration and are not exported.
 */
#include <jni.h>

#include "at_tok.h"
#include "atchannel.h"

#ifndef OSTRELJNI_API
#define OSTRELJNI_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The modem platform; NULL at load. Set it before the first initialisation. The string is
 * borrowed and must stay valid while the library may use it. */
OSTRELJNI_API extern const char* modem_type;

/* 1 when the channel is ready (opened and handshaken, or reused), 0 when not. */
OSTRELJNI_API int atInitCpChannel(void);
/* Closes the channel and forgets the descriptor. Returns at_close()'s result (0). */
OSTRELJNI_API int atFiniCpchannel(void);
/* The initialised flag: 0 or 1 (see above: initialisation does not set it). */
OSTRELJNI_API int isCpchannelInitialized(void);

/* Result codes of the send functions. */
#define CP_OK 0
#define CP_NOT_READY (-1)   /* the channel could not be initialised */
#define CP_FAILED (-2)      /* the channel returned an error, or the modem a failure final */
#define CP_NO_RESPONSE (-3) /* the reply had no intermediate line */
#define CP_NO_ROOM (-4)     /* outLength is 0 or less: nothing was sent, out is untouched */

/* Runs command (no intermediate line expected): CP_OK, CP_NOT_READY or CP_FAILED. */
OSTRELJNI_API int send_at_command(const char* command);
/* Runs command and copies its first line beginning with responsePrefix (prefix included) into
 * out like strncpy over outLength bytes (a shorter line is padded with NULs), then puts a NUL at
 * out[outLength - 1]: at most outLength - 1 characters, always terminated. Initialises the channel
 * without checking the result (a channel that is not ready gives CP_FAILED).
 * CP_OK, CP_FAILED, CP_NO_RESPONSE or CP_NO_ROOM. */
OSTRELJNI_API int send_at_command_singleline(const char* command, const char* responsePrefix,
                                             char* out, int outLength);
/* Runs command and writes every line beginning with responsePrefix into out, one directly after
 * the other without separator, cut so that text and NUL fit in outLength bytes.
 * CP_OK, CP_NOT_READY, CP_FAILED, CP_NO_RESPONSE or CP_NO_ROOM. */
OSTRELJNI_API int send_at_command_multiline(const char* command, const char* responsePrefix,
                                            char* out, int outLength);
/* Runs command and stores into *out the value of the leading decimal digits of its first line
 * that begins with a digit (like atoi; saturated at the int limits).
 * CP_OK, CP_NOT_READY, CP_FAILED or CP_NO_RESPONSE. */
OSTRELJNI_API int send_at_command_numeric(const char* command, int* out);

#ifdef __cplusplus
}
#endif

#endif /* OSTRELJNI_OSTRELJNI_H */
