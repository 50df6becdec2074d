// Knobs of the matcher that only the project's own code uses (the text
// search, the tests and fuzz drivers); no outside program sees them (they are
// not part of engine/pattern.h).
#pragma once

#include <cstdint>
#include <vector>

namespace engine {

// Work budget for one match: when non-zero, each backtracking step, each
// further iteration of a repetition or count and each label call spends one
// unit, as does every KiB an ARB looking ahead or a BLANK passes over at once,
// and a match that spends the last unit ends with match_out_of_fuel.
// Zero (the default) means no limit. The text search sets it around each of
// its matches (see search_step_budget) and clears it again, so that patterns
// whose backtracking is exponential end; the match fuzz driver does the same.
// Each thread has its own budget, read and spent by its own matches.
extern constinit thread_local uint64_t match_fuel __attribute__((tls_model("initial-exec")));

// Result of a match that ran out of match_fuel; never seen with the default.
constexpr int match_out_of_fuel = -100;

// One subject byte a translated pattern fixes: equal to `byte` (exact), equal
// to `byte` once lower-cased by tolower() (folded: the byte of a folded
// chunk), or any byte (any: ANY, DIGIT, the letter classes, a set).
struct fixed_byte {
    enum kind_t : unsigned char { any, exact, folded } kind;
    unsigned char byte;
};

// The runs of single-byte items that every match of a translated pattern
// passes through, read from its top level in order. runs[0] begins where the
// match begins (it is empty when the pattern starts with another item); each
// later run lies somewhere after the one before. Items that consume nothing
// and always go on (EMPTY, FENCE) continue a run; any other item ends it, and
// nothing after SUCCESS is read, since a match may end there; when a SUCCESS
// stands anywhere else (inside a group, a prefix's operand, a label a call
// may reach), only runs[0] is given. Empty when the
// top level has alternatives (no item is certain) or holds a code no
// translator writes. A necessary condition for a match, for filtering: it
// says nothing of what the items between the runs accept.
std::vector<std::vector<fixed_byte>> fixed_runs(const unsigned char *pattern);

} // namespace engine
