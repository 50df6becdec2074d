// Engine-internal view of the translator: its measuring pass on its own, so
// that tests and the fuzz target can check that the size it measures is the
// number of bytes the emitting pass writes, and the search for label calls
// that no label answers, for the tools that check a pattern before it is
// stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {

// Runs the measuring pass over text[*position .. length) (clamped as patran
// clamps), under an activation of its own, and leaves the stacks as it found
// them. Returns the compiled size, at least 1, with *position set to where
// translation stopped; or a negative error code that this pass detects, with
// *position set to its offset. Errors found only while emitting (PAT_ENAME,
// PAT_ECAPTURE, PAT_EEMPTYLOOP) and the size limits are not checked here.
// Sets pat_status like the entry points.
int64_t patran_measure(int length, const char *text, int *position);

// A label call in a pattern text: the offset and length of the name.
struct label_call {
    int at;
    int length;
};

// Translates text[*position .. length) as patran does, without writing, and
// adds to `calls`, in text order, every call of a name that no label of the
// pattern defines (those make patran fail with PAT_ENAME; here they are
// collected and translation goes on). Labels are the pattern's own: defined
// anywhere in the translated text, before or after the call, inside brackets
// or not, and compared without regard to letter case; no name reaches
// outside the pattern. Returns 1 when the pattern translates but for those
// calls, with *position set to where translation stopped (length, or the
// first character that begins no construct); else the error code with
// *position at its offset, and `calls` holds what was found before it (none
// when pass 1 failed). Sets pat_status.
int patran_undefined_calls(int length, const char *text, int *position, std::vector<label_call> &calls);

// patran_new that also reports the compiled size in *size (0 on failure).
unsigned char *patran_new_sized(const char *text, size_t *size);

} // namespace engine
