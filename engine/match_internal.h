// Knobs of the matcher that only the project's own test and fuzz drivers use;
// no outside program sees them (they are not part of engine/pattern.h).
#pragma once

#include <cstdint>

namespace engine {

// Work budget for one match: when non-zero, each backtracking step, each
// further iteration of a repetition or count and each label call spends one
// unit, and a match that spends the last unit ends with match_out_of_fuel.
// Zero (the default) means no limit. The fuzz driver sets it so that patterns
// whose backtracking is exponential by design do not stall a run.
extern uint64_t match_fuel;

// Result of a match that ran out of match_fuel; never seen with the default.
constexpr int match_out_of_fuel = -100;

} // namespace engine
