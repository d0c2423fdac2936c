#pragma once
// Exclusion patterns sent by the backup server: simple globs over file names,
// compiled into regular expressions, and the name normaliser that folds
// accents and case before a name is tested.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace re2 {
class RE2;
}

namespace ridover::exclusions {

// The regular-expression text of a glob: "^", then "*" as ".*", the thirteen
// characters $ ( ) + . ? [ \ ] ^ { | } escaped with a backslash, every other
// code point as it is (a byte that is not UTF-8 as U+FFFD), then "$".
std::string TranslateRegexp(std::string_view glob);

// The longest pattern line compiled. Far beyond any file name, and below the
// size at which RE2's own simplifier gives up and writes to standard error.
inline constexpr size_t kMaxPatternBytes = 256 * 1024;

// The compiled exclusion patterns, in line order. Immutable once built, so one
// list can be shared by any number of readers and replaced whole.
class List {
 public:
  List();  // empty: excludes nothing
  List(List&&) noexcept;
  List& operator=(List&&) noexcept;
  ~List();

  // Builds the list from the configuration's exclusions: only the first
  // element counts, one glob per "\n"-separated line (lines are not trimmed).
  // An empty first line gives an empty list; so does a line that fails to
  // compile or is longer than kMaxPatternBytes, which is logged, so that no pattern applies at all until the next
  // configuration.
  static List Build(const std::vector<std::string>& exclusions);

  // True when a whole normalised file name matches one of the patterns.
  bool Matches(std::string_view normalisedName) const;
  // The same answer from the patterns tried one by one: what Matches falls
  // back to when the combined automaton runs out of memory.
  bool MatchesOneByOne(std::string_view normalisedName) const;

  size_t size() const { return patterns_.size(); }
  bool empty() const { return patterns_.empty(); }

 private:
  std::vector<std::unique_ptr<re2::RE2>> patterns_;
  // All patterns in one automaton, so a name is read once instead of once
  // per pattern; absent when it could not be built.
  struct Combined;
  std::unique_ptr<Combined> combined_;
};

// The name normaliser: canonical decomposition, removal of nonspacing marks
// (category Mn), language-independent full lower-casing, canonical
// composition; "Résumé.TMP" becomes "resume.tmp". One task at a time.
class Normalizer {
 public:
  // The folded name. A byte that is not UTF-8 folds to U+FFFD, as in the
  // patterns, so such a name is still tested (and, unless a pattern says
  // otherwise, backed up under its own bytes). An error only when the
  // Unicode tables fail.
  Result<std::string> Normalize(std::string_view name);
};

// Whether a file (by its own name, without folder) is left out of the backup:
// its normalised name matches a pattern of `list`. A name the normaliser
// refuses is logged and counts as excluded.
bool IsExcluded(std::string_view name, Normalizer& normalizer, const List& list);

// The name in Unicode composed form (NFC), the form selections and the
// backup tree keep names in; a name that is not valid UTF-8 is kept as it is,
// byte for byte.
std::string ComposedName(std::string_view name);

}  // namespace ridover::exclusions
