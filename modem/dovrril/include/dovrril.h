#ifndef DOVRRIL_DOVRRIL_H
#define DOVRRIL_DOVRRIL_H
/*
 * libdovrril: CDMA card services through the modem's vendor AT commands on "/dev/mux_qsc3".
 *
 * Every call is self-contained: it opens the device, starts the AT channel, runs one command and
 * closes the channel again before it returns. Calls serialise themselves, so they may be made
 * from any thread. Results are NUL-terminated texts of at most 255 characters.
 *
 * The library also exports its build of the AT channel and reply tokenizer (the build with the
 * Dial kind), declared by the two headers included below. Include this header before them.
 */

#if defined(ATCHANNEL_ATCHANNEL_H) && !defined(ATCHANNEL_WITH_DIAL)
#error "include dovrril.h before atchannel.h: libdovrril's AT channel has the Dial kind"
#endif
#ifndef ATCHANNEL_WITH_DIAL
#define ATCHANNEL_WITH_DIAL 1
#endif
#include "at_tok.h"
#include "atchannel.h"

#ifndef DOVRRIL_API
#define DOVRRIL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The card's IMSI ("AT+CIMI"): the first line the modem answers with, taken whole. Returns a
 * 256-byte buffer from malloc that the caller releases with free, or NULL on any failure. */
DOVRRIL_API char* dsatvend_get_imsi(void);

/* Which card authentication the modem supports ("AT^UIMAUTH=?"): writes the text after
 * "^UIMAUTH:" into out, which must hold 256 bytes. Returns 0, or -1 with out untouched. */
DOVRRIL_API int fn_uim_auth(char* out);

/* Runs the card's CAVE computation on randu ("AT^CAVE=<randu>", at most 247 characters) and
 * returns the text after "^CAVE:" (a blank after the colon is kept) in a 256-byte buffer from
 * malloc that the caller frees, or NULL on any failure, including a longer or missing randu and
 * one holding a control character or a ';' (the modem would run the rest as another command). */
DOVRRIL_API char* dsatvend_exec_cave_cmd(const char* randu);

/* Runs the card's MD5 computation on chap ("AT^MD5=<chap>", at most 248 characters); the result
 * is the text after "^MD5:", owned, released and refused as for dsatvend_exec_cave_cmd. */
DOVRRIL_API char* dsatvend_exec_md5_authr(const char* chap);

#ifdef __cplusplus
}
#endif

#endif /* DOVRRIL_DOVRRIL_H */
