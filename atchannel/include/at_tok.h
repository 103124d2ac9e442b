#ifndef ATCHANNEL_AT_TOK_H
#define ATCHANNEL_AT_TOK_H
/*
 * Taking AT reply lines apart. A cursor points into a writable, NUL-terminated line; the functions
 * advance it and split the line in place (the comma or closing quote that ends a token becomes
 * NUL). A cursor that has become NULL means no input is left. All return 0 or -1 except where said.
 */
#include <stddef.h>

#ifndef ATCHANNEL_API
#define ATCHANNEL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* One tag-length-value item written in hexadecimal text; both pointers point into that text. */
typedef struct Tlv {
    int tag;              /* 0 to 255 */
    const char* value;    /* first hexadecimal character of the value */
    const char* valueEnd; /* just past its last character */
} Tlv;

ATCHANNEL_API int at_tok_start(char** cursor);     /* past the first ':' */
ATCHANNEL_API int at_tok_skipcolon(char** cursor); /* past the next '"', despite its name */
ATCHANNEL_API int at_tok_nextint(char** cursor, int* out);
ATCHANNEL_API int at_tok_nexthexint(char** cursor, int* out);
ATCHANNEL_API int at_tok_nextbool(char** cursor, char* out);
ATCHANNEL_API int at_tok_nextstr(char** cursor, char** out);
ATCHANNEL_API int at_tok_nextstr_new(char** cursor, char* out); /* out must have room */
ATCHANNEL_API int at_tok_hasmore(char** cursor);                /* 1 or 0 */

ATCHANNEL_API int strStartsWith(const char* line, const char* prefix); /* 1 or 0 */
ATCHANNEL_API int char2nib(char c);                                    /* 0 to 15 */
ATCHANNEL_API int parseTlv(const char* begin, const char* end, Tlv* out);
/* out must hold 2 * length + 1 characters. */
ATCHANNEL_API int binaryToString(const unsigned char* bytes, size_t length, char* out);

#ifdef __cplusplus
}
#endif

#endif /* ATCHANNEL_AT_TOK_H */
