// Knobs of the matcher that only the project's own code uses (the text
// search, the tests and fuzz drivers); no outside program sees them (they are
// not part of engine/pattern.h).
#pragma once

#include <cstdint>

namespace engine {

// Work budget for one match: when non-zero, each backtracking step, each
// further iteration of a repetition or count and each label call spends one
// unit, and a match that spends the last unit ends with match_out_of_fuel.
// Zero (the default) means no limit. The text search sets it around each of
// its matches (see search_step_budget) and clears it again, so that patterns
// whose backtracking is exponential end; the match fuzz driver does the same.
// Each thread has its own budget, read and spent by its own matches.
extern constinit thread_local uint64_t match_fuel __attribute__((tls_model("initial-exec")));

// Result of a match that ran out of match_fuel; never seen with the default.
constexpr int match_out_of_fuel = -100;

} // namespace engine
