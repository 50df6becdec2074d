// Engine-internal view of the translator: its measuring pass on its own, so
// that tests and the fuzz target can check that the size it measures is the
// number of bytes the emitting pass writes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// Runs the measuring pass over text[*position .. length) (clamped as patran
// clamps), under an activation of its own, and leaves the stacks as it found
// them. Returns the compiled size, at least 1, with *position set to where
// translation stopped; or a negative error code that this pass detects, with
// *position set to its offset. Errors found only while emitting (PAT_ENAME,
// PAT_ECAPTURE, PAT_EEMPTYLOOP) and the size limits are not checked here.
// Sets pat_status like the entry points.
int64_t patran_measure(int length, const char *text, int *position);

// patran_new that also reports the compiled size in *size (0 on failure).
unsigned char *patran_new_sized(const char *text, size_t *size);

} // namespace engine
