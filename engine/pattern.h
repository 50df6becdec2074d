/* The pattern engine: a translator from the pattern language to compiled
 * patterns, and a backtracking matcher that runs them. Both keep all working
 * state on two segmented stacks that belong to the calling thread, and
 * pat_status is the calling thread's too: threads translate and match at the
 * same time without sharing anything but a compiled pattern, which the
 * matcher only reads. The settings below are shared by every thread; set
 * them before threads use the engine.
 *
 * Compiled patterns are byte strings: items read left to right, ended by
 * OP_CLOSE at depth zero. match() receives no pattern length: it trusts that
 * its pattern came from the translator. It still rejects the codes no
 * translator writes (0xCF to 0xF2) with -1 and stack contents it does not
 * expect with -16; a hand-made or damaged pattern can make it read past the
 * pattern's end.
 *
 * This header compiles as C and as C++; every name has C linkage. */
#ifndef TOLVANE_ENGINE_PATTERN_H
#define TOLVANE_ENGINE_PATTERN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Codes of a compiled pattern. 0x01-0x7F are literal bytes: each must equal
 * the next subject byte.
 *
 * OP_CALL, OP_COUNT32 and OP_CAPTURE are followed by a 4-byte field: a sign s
 * and a 31-bit magnitude m, stored low bits first as
 *   b0 = ((m & 0x7F) << 1) | s,  b1 = m >> 7,  b2 = m >> 15,  b3 = m >> 23
 * (each taken modulo 256); the value is m, or -m when s is 1. A count of 1000
 * is F6 D0 07 00 00. */
enum pattern_code {
    OP_SUCCESS   = 0x00, /* the whole match succeeds at once */
    OP_COUNT     = 0x80, /* 0x80 + n, n < 64: count prefix n */
    OP_END       = 0xC0, /* end of the subject */
    OP_ANY       = 0xC1, /* one character */
    OP_BLANK     = 0xC2, /* one or more spaces or tabs */
    OP_DIGIT     = 0xC3, /* one digit in digit_radix */
    OP_UCL       = 0xC4, /* one upper-case letter */
    OP_LCL       = 0xC5, /* one lower-case letter */
    OP_LETTER    = 0xC6, /* one letter */
    OP_CHARACTER = 0xC7, /* one letter or digit */
    OP_FAILURE   = 0xC8, /* the whole match fails at once */
    OP_BREAK     = 0xC9, /* a word break */
    OP_EMPTY     = 0xCA, /* the empty string; separates two literal runs */
    OP_NL        = 0xCB, /* a line break (needs line_next_hook) */
    OP_ICASE     = 0xCC, /* folded chunk: n-1, then n lower-case bytes */
    OP_EXACT     = 0xCD, /* exact chunk: n-1, then n bytes */
    OP_SET       = 0xCE, /* set: first bitmap byte f, count n, n bitmap bytes */
    OP_ARB       = 0xF3, /* any string, shortest first */
    OP_CAPTURE   = 0xF4, /* "name =" prefix: field, target from capture_target_hook */
    OP_CALL      = 0xF5, /* label call: field, offset from the next item to the label */
    OP_COUNT32   = 0xF6, /* count prefix: field, the count */
    OP_EXTERN    = 0xF7, /* call of a compiled pattern from name_hook (4-byte address) */
    OP_NOEMPTY   = 0xF8, /* prefix: operand must consume at least one character */
    OP_FENCE     = 0xF9, /* commit: earlier choices in the alternative are final */
    OP_NOT       = 0xFA, /* prefix: negative look-ahead */
    OP_LAZY      = 0xFB, /* prefix: zero or more, fewest first */
    OP_GREEDY    = 0xFC, /* prefix: zero or more, most first */
    OP_CLOSE     = 0xFD, /* end of a group; at depth zero, end of the pattern */
    OP_OR        = 0xFE, /* start of the next alternative */
    OP_OPEN      = 0xFF  /* start of a group */
};

/* Results below zero, kept in pat_status as well. */
enum pattern_error {
    PAT_EBADCODE    = -1,  /* matcher: a code between 0xCF and 0xF2 */
    PAT_ENOMEM      = -2,  /* memory exhausted */
    PAT_EBRACKET    = -3,  /* closing bracket that does not fit */
    PAT_EUNTERM     = -4,  /* literal or set not closed */
    PAT_ENUMBER     = -5,  /* number above 214748364 */
    PAT_EDUPLABEL   = -6,  /* label defined twice */
    PAT_ECHAR       = -7,  /* character that begins no construct, inside brackets */
    PAT_EUNCLOSED   = -8,  /* end of text inside brackets */
    PAT_ENAME       = -9,  /* name without label; patran_new: text left over */
    PAT_ESPACE      = -10, /* no room for the compiled pattern */
    PAT_ETOOBIG     = -11, /* compiled size of 0x50000000 or more; line offset overflow */
    PAT_ENOLINE     = -12, /* matcher: backtracking needs an earlier line */
    PAT_ECAPTURE    = -13, /* capture target unknown */
    PAT_EEMPTYLOOP  = -14, /* repetition of a nullable item */
    PAT_ELABEL      = -15, /* label name not allowed */
    PAT_EFRAME      = -16, /* matcher: unexpected frame on the stacks */
    PAT_ENOITEM     = -17  /* prefix or label definition with no item after it */
};

/* Where the translator reports each error (the position argument of patran
 * and patran_cb):
 *   PAT_EBRACKET    the closing bracket
 *   PAT_EUNTERM     the end of the text
 *   PAT_ENUMBER     the number's first digit
 *   PAT_EDUPLABEL   the second definition's name
 *   PAT_ECHAR       the character
 *   PAT_EUNCLOSED   the end of the text
 *   PAT_ENAME       the name; for text left over, where translation stopped
 *   PAT_ECAPTURE    the name before "="
 *   PAT_EEMPTYLOOP  the last character of the repeated item
 *   PAT_ELABEL      the name (a keyword) before ">"
 *   PAT_ENOITEM     the last prefix or label definition before the place where
 *                   an item is missing: an alternation mark, a closing
 *                   bracket, the end of the text or the character where the
 *                   pattern would stop. A compiled prefix always has an item
 *                   after it, never OP_OR or OP_CLOSE, and a label call always
 *                   lands on an item.
 *   PAT_ESPACE, PAT_ETOOBIG   where the measured pattern ended
 *   PAT_ENOMEM      where the translator was reading when memory ran out
 * The translator offers no name or capture hooks: it never writes OP_EXTERN
 * or OP_CAPTURE, a call of a name that labels nothing is PAT_ENAME and
 * "name =" is PAT_ECAPTURE. */

/* Status of the calling thread's last engine call: 1 when it went well, else
 * its error code. */
#ifdef __cplusplus
extern thread_local int pat_status;
#else
extern _Thread_local int pat_status;
#endif

/* Settings. digit_radix: radix of DIGIT (10). extra_letters: further
 * characters that count as letters in names (null: none). */
extern int digit_radix;
extern const char *extra_letters;

/* Memory for patran_cb's compiled pattern; null (the default) makes
 * patran_cb fail with PAT_ESPACE. */
extern void *(*alloc_hook)(size_t size);

/* Translates text[*position .. length) into buffer. The text needs no
 * terminator and is never read at or past text[length]. *position is clamped
 * to 0 .. length (a negative length counts as 0). On success returns 1, sets
 * *position to where translation stopped (length, or the offset of the first
 * character outside all brackets that begins no construct) and *capacity to
 * the bytes written. Otherwise returns a negative code, sets *position to the
 * error's offset and *capacity to 0. A capacity smaller than the compiled size
 * gives PAT_ESPACE and writes nothing; after any other error the buffer holds
 * at most OP_FAILURE in its first byte, so a caller that ignores the result
 * still never runs a partial pattern. A null buffer or capacity counts as no
 * room (PAT_ESPACE); a null position counts as 0 and reports nothing. */
int patran(int length, const char *text, int *position, unsigned char *buffer, int *capacity);

/* Translates the whole zero-terminated text into a new block from malloc() of
 * exactly the compiled size; the caller releases it with free(). Null on
 * failure, with the code in pat_status: PAT_ENAME when text is left over after
 * a complete pattern, PAT_ESPACE for a null text, one longer than INT_MAX or a
 * compiled size of 0x50000000 or more, PAT_ENOMEM when malloc() fails. */
unsigned char *patran_new(const char *text);

/* As patran_new for text[*position .. length), with the memory from
 * alloc_hook, called once with the compiled size; *position reports the stop
 * or the error offset as for patran. PAT_ESPACE when alloc_hook is unset or
 * answers null. The pattern is checked completely before alloc_hook is
 * called, so a block once obtained is always returned filled. */
unsigned char *patran_cb(int length, const char *text, int *position);

/* Matches pattern against subject[*position ..), anchored there. 1: a match,
 * *position set to its end; 0: no match; negative: an error. *position is
 * unchanged unless the result is 1. A negative length is an empty subject;
 * the start is *position clamped to 0 .. length. Errors: PAT_EBADCODE for a
 * code between 0xCF and 0xF2 (and for OP_EXTERN, which no name hook of this
 * engine resolves), PAT_ENOMEM when a stack segment cannot be allocated
 * (match_release() has then already run), PAT_EFRAME for stack contents no
 * translated pattern leaves. Sets pat_status to the result and leaves both
 * stacks at the heights it found; segments it added stay linked for reuse
 * until match_release().
 *
 * Every translated pattern ends: a repetition whose iteration consumed
 * nothing ends there (a greedy one keeps what it has, a lazy one fails that
 * path, since the rest was already tried at that position), and a label call
 * made where a call of the same item began, still open and with nothing
 * consumed since, fails, as it could only recurse for ever. NL never matches
 * (no line source is offered), and OP_CAPTURE, with no capture hook, matches
 * its operand unchanged. */
int match(int length, const char *subject, int *position, const unsigned char *pattern);

/* Frees the stack segments added beyond the current activation. */
void match_release(void);

#ifdef __cplusplus
}
#endif

#endif
