// pattern_review: the translator's verdict on a pattern text put in words.
// The translator itself decides which calls no label answers
// (patran_undefined_calls), so a warning here is never a guess at its rules.
#include "engine/pattern_review.h"
#include "engine/pattern.h"
#include "engine/translate.h"

#include <algorithm>
#include <cctype>
#include <climits>

namespace engine {
namespace {

// What each translator error means, for the warning line.
const char *error_meaning(int code)
{
    switch (code) {
    case PAT_ENOMEM: return "memory exhausted";
    case PAT_EBRACKET: return "a closing bracket that does not fit";
    case PAT_EUNTERM: return "a literal or set not closed";
    case PAT_ENUMBER: return "a number above 214748364";
    case PAT_EDUPLABEL: return "a label defined twice";
    case PAT_ECHAR: return "a character that begins nothing, inside brackets";
    case PAT_EUNCLOSED: return "a bracket not closed";
    case PAT_ESPACE:
    case PAT_ETOOBIG: return "too large";
    case PAT_ECAPTURE: return "\"name =\" captures nothing here";
    case PAT_EEMPTYLOOP: return "a repetition of an item that may match nothing";
    case PAT_ELABEL: return "a keyword used as a label";
    case PAT_ENOITEM: return "a prefix or label with no item after it";
    default: return "an error";
    }
}

// Sizes are compared first because std::equal reads b for as many characters as a has. The casts
// keep bytes above 0x7F from reaching tolower as negative values.
bool same_name(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return tolower(static_cast<unsigned char>(x)) == tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// Runs the translator in its collecting mode, where an undefined call is recorded instead of
// ending the scan, so one run yields both the label warnings and the final status.
std::vector<std::string> pattern_review(std::string_view id, std::string_view text)
{
    std::vector<std::string> warnings;
    const std::string quoted_id = "pattern '" + std::string(id) + "'";
    // This must precede the narrowing to int: a length that turned negative would be taken as an
    // empty text and give no warning.
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        warnings.push_back(quoted_id + " does not translate: too large");
        return warnings;
    }
    const int length = static_cast<int>(text.size());
    int position = 0;
    std::vector<label_call> calls;
    // Calls are gathered in pass 2 only, so an error in pass 1 leaves the list empty, while an
    // error in pass 2 keeps those found before it.
    const int status = patran_undefined_calls(length, text.data(), &position, calls);

    std::vector<std::string_view> names;
    for (const label_call &call : calls) {
        const std::string_view name = text.substr(static_cast<size_t>(call.at), static_cast<size_t>(call.length));
        // Keeps the first spelling: Casino followed by casino gives one warning, naming Casino.
        if (std::none_of(names.begin(), names.end(), [&](std::string_view seen) { return same_name(seen, name); }))
            names.push_back(name);
    }
    for (std::string_view name : names) {
        const std::string word(name);
        warnings.push_back(quoted_id + " calls undefined label '" + word + "'; write <" + word + "> or \"" + word +
                           "\" to match the word");
    }
    // Undefined calls leave the status at 1, so this line reports a separate problem. On success
    // position is the stop: the text "a" ; "b" stops at 4, the semicolon, below its length of 9.
    if (status != 1)
        warnings.push_back(quoted_id + " does not translate: " + error_meaning(status) + " (error " +
                           std::to_string(status) + " at position " + std::to_string(position) + ")");
    else if (position < length)
        warnings.push_back(quoted_id + " stops at position " + std::to_string(position) +
                           ", where a character begins nothing; the text from there on is never searched");
    return warnings;
}

} // namespace engine
