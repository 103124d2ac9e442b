#ifndef ATCHANNEL_ATCHANNEL_H
#define ATCHANNEL_ATCHANNEL_H
/*
 * The AT channel: one modem device descriptor, one reader thread that splits the device's output
 * into lines, one command at a time, and the reply of each command as an AtReply record.
 *
 * The channel is a process-wide singleton. It is compiled into two libraries with two settings:
 * libdovrril's build tags its log lines "AT" and has the Dial kind and at_send_dial_command
 * (its public header defines ATCHANNEL_WITH_DIAL before including this one); libostreljni's build
 * logs without a tag and has no Dial kind.
 *
 * The command functions and at_handshake return one of the AT_RESULT_ codes below.
 */

#ifndef ATCHANNEL_API
#define ATCHANNEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One intermediate line of a reply. */
typedef struct AtReplyLine {
    struct AtReplyLine* next; /* the following line, or NULL */
    char* text;               /* owned copy of the line, without its line end */
} AtReplyLine;

/* The reply to one command; owned by the caller once handed out, freed with at_response_free. */
typedef struct AtReply {
    int ok;             /* > 0: success final ("OK", "CONNECT..."); 0: failure final or closed */
    char* finalLine;    /* owned copy of the final line, NULL when none came */
    AtReplyLine* lines; /* intermediate lines in arrival order, NULL when none */
} AtReply;

typedef enum AtCommandKind {
    NoResult = 0,   /* no intermediate line taken */
    Numeric = 1,    /* the first line that begins with a decimal digit */
    SingleLine = 2, /* the first line that begins with the expected prefix */
    MultiLine = 3,  /* every line that begins with the expected prefix */
#ifdef ATCHANNEL_WITH_DIAL
    Dial = 4 /* like NoResult; also ends on "NO CARRIER", "NO ANSWER", "NO DIALTONE" */
#endif
} AtCommandKind;

/* Result codes of the command functions and at_handshake (int; the values are fixed):
 *   AT_RESULT_OK                the command ran and a final line arrived (whether it was a success
 *                               or a failure is in reply->ok)
 *   AT_RESULT_WRITE_FAILED      writing the command line failed (allocation or write failure)
 *   AT_RESULT_BUSY              another command was still waiting for its final line
 *   AT_RESULT_CLOSED            the channel is closed (no descriptor, reader ended, at_close ran)
 *   AT_RESULT_TIMEOUT           the wait for the final line timed out
 *   AT_RESULT_ON_READER_THREAD  called on the reader thread itself
 *   AT_RESULT_MISSING_LINE      a SingleLine, Numeric or SMS command ended with success but without
 *                               its intermediate line */
#define AT_RESULT_OK 0
#define AT_RESULT_WRITE_FAILED (-1)
#define AT_RESULT_BUSY (-2)
#define AT_RESULT_CLOSED (-3)
#define AT_RESULT_TIMEOUT (-4)
#define AT_RESULT_ON_READER_THREAD (-5)
#define AT_RESULT_MISSING_LINE (-6)

/* Called on the reader thread for every line that belongs to no command. pdu is NULL except for
 * "+CMT:", "+CDS:" and "+CBM:" lines, where it is the line that followed. Both strings are valid
 * only during the call. The handler must not send commands (that returns
 * AT_RESULT_ON_READER_THREAD); it runs with the command lock held (except for the indication
 * pairs), so it must not call at_open or at_close either. */
typedef void (*AtUnsolicitedHandler)(const char* line, const char* pdu);

/* Starts the channel on fd, which it consumes: the channel closes it in at_close. The reader
 * thread reads a duplicate of fd of its own, so that it never reads a later channel's device,
 * and ends (releasing that duplicate) when at_close or the next at_open retires it.
 * Returns 0, or -1 when the reader cannot be started (after "pthread_create: <error text>", or
 * the failing call's name, on standard error). fd then stays stored and owned by the channel:
 * at_close or at_port_close closes it. The channel counts as closed meanwhile, so that commands
 * return AT_RESULT_CLOSED instead of waiting for a reader that does not exist. */
ATCHANNEL_API int at_open(int fd, AtUnsolicitedHandler handler);
/* Closes the descriptor and marks the channel closed, waking a waiting command, then waits (up to
 * a second, and not on the reader thread) until the reader has let go of the device. Returns 0. */
ATCHANNEL_API int at_close(void);
/* Closes the descriptor only; the reader ends at its next read, which then fails as it would on
 * the missing descriptor, and that closes the channel. Returns close()'s result, or the stored
 * negative descriptor when there was nothing to close. */
ATCHANNEL_API int at_port_close(void);
ATCHANNEL_API int at_getfd(void);

/* outReply may be NULL. When given, *outReply is written only for AT_RESULT_OK, AT_RESULT_CLOSED
 * after waiting and AT_RESULT_MISSING_LINE (set to NULL); initialise it to NULL and free whatever
 * it holds afterwards. */
ATCHANNEL_API int at_send_command(const char* command, AtReply** outReply);
ATCHANNEL_API int at_send_command_singleline(const char* command, const char* responsePrefix,
                                             AtReply** outReply);
ATCHANNEL_API int at_send_command_numeric(const char* command, AtReply** outReply);
ATCHANNEL_API int at_send_command_multiline(const char* command, const char* responsePrefix,
                                            AtReply** outReply);
/* Note the order: the PDU comes before the prefix. */
ATCHANNEL_API int at_send_command_sms(const char* command, const char* pdu,
                                      const char* responsePrefix, AtReply** outReply);
#ifdef ATCHANNEL_WITH_DIAL
ATCHANNEL_API int at_send_dial_command(const char* command, AtReply** outReply);
#endif

/* Sends "ATE0Q0V1" up to 8 times, 250 ms each, until any final line arrives (success or
 * failure), then waits 250 ms. Returns the last try's result (AT_RESULT_OK; AT_RESULT_TIMEOUT after
 * 8 unanswered tries; AT_RESULT_WRITE_FAILED, AT_RESULT_BUSY or AT_RESULT_CLOSED as for a
 * command), or AT_RESULT_ON_READER_THREAD on the reader thread. */
ATCHANNEL_API int at_handshake(void);

ATCHANNEL_API void at_response_free(AtReply* reply);
/* The number of a "+CME ERROR:" final line, 0 for a success, -1 otherwise. Tokenizes
 * reply->finalLine in place. */
ATCHANNEL_API int at_get_cme_error(AtReply* reply);

ATCHANNEL_API void at_set_on_timeout(void (*onTimeout)(void));
ATCHANNEL_API void at_set_on_reader_closed(void (*onClose)(void));

#ifdef __cplusplus
}
#endif

#endif /* ATCHANNEL_ATCHANNEL_H */
