// What a content pattern's text will do once stored, said before it is
// stored: the calls of labels the pattern never defines (a bare word such as
// casino is one, and makes the whole pattern fail to translate, so it never
// matches), a text that does not translate, and text after the place where
// the pattern stops, which is never searched. Used by `tolvane-admin check`
// and the configuration import's log. Tested by tests/pattern_review_test.cpp
// and tests/e2e/test_admin.py.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace engine {

// The warnings for the pattern titled `id` whose text is `text`, one line
// each (no FILE:LINE, no newline), in this order: one per distinct undefined
// label (names compared without regard to letter case, given as first
// written), then what keeps the rest from translating or the place where it
// stops. Empty when the whole text translates.
std::vector<std::string> pattern_review(std::string_view id, std::string_view text);

} // namespace engine
