/*
 * Turns the server's glob lines into RE2 patterns and tests file names against them after folding
 * accents and case with ICU. TranslateRegexp writes each glob as a regular expression anchored at
 * both ends. List::Build compiles one RE2 per line and then tries to join them all into one
 * RE2::Set. Matches asks the set first and falls back to the separate patterns when the set is
 * absent or reports an error. Normalizer::Normalize makes the folded name that IsExcluded passes
 * to Matches, while ComposedName only recomposes a name to NFC without folding it.
 */
#include "data/exclusions/exclusion.hpp"

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

#include <string>
#include <utility>

#include "base/format.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"

namespace ridover::exclusions {
namespace {


// The regular-expression metacharacters that a glob copies with a backslash in front, so that each
// one matches itself; '*' is handled apart.
constexpr std::string_view kEscaped = "$()+.?[\\]^{|}";

RE2::Options patternOptions() {
  RE2::Options o;
  o.set_posix_syntax(true);
  o.set_longest_match(true);
  // POSIX syntax in RE2 makes ^ and $ match at every line end unless told
  // otherwise; a name with a line feed must still be matched as a whole.
  o.set_one_line(true);
  // A glob's "*" is any sequence of characters, line feeds included.
  o.set_dot_nl(true);
  // A bad pattern is reported by Build in its own log line instead.
  o.set_log_errors(false);
  return o;
}

}  // namespace

std::string TranslateRegexp(std::string_view glob) {
  // Example: "*.tmp" becomes "^.*\.tmp$": the star widens, the dot is escaped, and the anchors
  // make only a whole name match.
  std::string out = "^";
  out.reserve(glob.size() * 2 + 2);
  for (size_t i = 0; i < glob.size();) {
    char c = glob[i];
    // A multibyte character is copied whole; n is 0 where the byte at i does not start a valid
    // UTF-8 sequence.
    size_t n = ValidRuneLength(glob, i);
    // An invalid byte becomes U+FFFD and the scan moves on one byte, the same replacement
    // Normalize makes in names, so such patterns and names still line up.
    if (n == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      ++i;
      continue;
    }
    if (c == '*') {
      out += ".*";
    } else if (n == 1 && kEscaped.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out.append(glob.substr(i, n));
    }
    i += n;
  }
  out += '$';
  return out;
}

// UNANCHORED is enough because every translated pattern carries its own ^ and $.
struct List::Combined {
  explicit Combined(const RE2::Options& options) : set(options, RE2::UNANCHORED) {}
  RE2::Set set;
};

// Defined here, where Combined is a complete type, so that the unique_ptr<Combined> member can be
// moved and destroyed.
List::List() = default;
List::List(List&&) noexcept = default;
List& List::operator=(List&&) noexcept = default;
List::~List() = default;

List List::Build(const std::vector<std::string>& exclusions) {
  log::Technical("Parsing exclusions");
  // An empty vector is read like an empty text.
  std::string_view text = exclusions.empty() ? std::string_view() : std::string_view(exclusions.front());
  List list;
  const RE2::Options options = patternOptions();
  // A trailing line feed yields one more empty line, which compiles to "^$" and so matches only an
  // empty name.
  for (size_t start = 0;;) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only an empty first line means that there are no exclusions; an empty line further down is
    // compiled like any other.
    if (start == 0 && line.empty()) {
      log::Technical("No exclusions");
      return List();
    }
    // Translated before the length check so that the log line can show both texts, each cut to 64
    // bytes.
    std::string translated = TranslateRegexp(line);
    if (line.size() > kMaxPatternBytes) {
      log::Errorf("Could not compile regexp for exclusions < %v > translated to < %v > because %v",
                  std::string(line.substr(0, 64)) + "...", translated.substr(0, 64) + "...",
                  Format("pattern too long (%d bytes)", line.size()));
      return List();
    }
    auto re = std::make_unique<RE2>(translated, options);
    if (!re->ok()) {
      log::Errorf("Could not compile regexp for exclusions < %v > translated to < %v > because %v", line, translated,
                  re->error());
      return List();
    }
    list.patterns_.push_back(std::move(re));
    // The last line has no line feed after it.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Each pattern is added by its own text, so the set accepts the same names as the patterns; if
  // an Add or the Compile fails, combined_ stays empty.
  auto combined = std::make_unique<Combined>(options);
  bool added = true;
  // The && stops adding after the first failed Add.
  for (const auto& re : list.patterns_) added = added && combined->set.Add(re->pattern(), nullptr) >= 0;
  if (added && combined->set.Compile()) list.combined_ = std::move(combined);
  return list;
}

bool List::Matches(std::string_view normalisedName) const {
  if (combined_) {
    RE2::Set::ErrorInfo info{};
    // nullptr skips collecting which patterns matched; only whether any did is needed.
    bool any = combined_->set.Match(normalisedName, nullptr, &info);
    // Out of automaton memory the set cannot tell; the patterns one by one can.
    if (info.kind == RE2::Set::kNoError) return any;
  }
  return MatchesOneByOne(normalisedName);
}

bool List::MatchesOneByOne(std::string_view normalisedName) const {
  for (const auto& re : patterns_) {
    // PartialMatch suffices because each pattern is anchored with ^ and $ and so must cover the
    // whole name.
    if (RE2::PartialMatch(normalisedName, *re)) return true;
  }
  return false;
}

Result<std::string> Normalizer::Normalize(std::string_view name) {
  // Plain ASCII is its own NFD and NFC and has no marks; only the case folds.
  bool ascii = true;
  for (char c : name) {
    // One byte at 0x80 or above sends the name through ICU.
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    // Example: "Report.TXT" becomes "report.txt" without ICU.
    std::string out(name);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Names on disk need not be text; refusing one would leave its file out of
  // every backup.
  std::string text;
  if (!ValidUTF8(name)) {
    text.reserve(name.size() + 8);
    for (size_t i = 0; i < name.size();) {
      const size_t n = ValidRuneLength(name, i);
      if (n == 0) {
        text += "\xEF\xBF\xBD";  // U+FFFD
        ++i;
      } else {
        text.append(name.substr(i, n));
        i += n;
      }
    }
    // name now views text, which lives until the function returns.
    name = text;
  }

  // The instances are built once per process by ICU and shared.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // The first call's error survives the second call, so one check covers both.
  if (U_FAILURE(status)) return Fail(Error::New(Format("unicode normalisation unavailable: %s", u_errorName(status))));
  icu::UnicodeString decomposed =
      nfd->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))),
                      status);
  if (U_FAILURE(status)) return Fail(Error::New(Format("decomposition failed: %s", u_errorName(status))));
  icu::UnicodeString bare;
  // The walk goes by code point, not by UTF-16 unit, so a character beyond U+FFFF is tested once.
  // Example: "é" decomposes to "e" plus U+0301, a nonspacing mark, so only "e" is kept.
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
    i += U16_LENGTH(c);
  }
  // The root locale makes lower-casing independent of the process locale.
  bare.toLower(icu::Locale::getRoot());
  // Recomposes whatever mark removal and lower-casing left decomposed, so the result is in NFC.
  icu::UnicodeString composed = nfc->normalize(bare, status);
  if (U_FAILURE(status)) return Fail(Error::New(Format("composition failed: %s", u_errorName(status))));
  std::string out;
  composed.toUTF8String(out);
  return out;
}

bool IsExcluded(std::string_view name, Normalizer& normalizer, const List& list) {
  Result<std::string> normalised = normalizer.Normalize(name);
  if (!normalised) {
    log::Errorf("Could not normalize filename: %s because %v", name, normalised.error());
    return true;
  }
  return list.Matches(*normalised);
}

std::string ComposedName(std::string_view name) {
  bool ascii = true;
  // Unlike Normalize, nothing is folded here: ASCII and invalid UTF-8 come back unchanged.
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii || !ValidUTF8(name)) return std::string(name);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  // Each ICU failure here gives back the name unchanged, never an error.
  if (U_FAILURE(status)) return std::string(name);
  const icu::UnicodeString in = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), int32_t(name.size())));
  // A name already in NFC keeps its own bytes, with no conversion round trip.
  if (nfc->isNormalized(in, status) && U_SUCCESS(status)) return std::string(name);
  // Reset because a failed isNormalized leaves an error status, and normalize would then do
  // nothing.
  status = U_ZERO_ERROR;
  const icu::UnicodeString out = nfc->normalize(in, status);
  if (U_FAILURE(status)) return std::string(name);
  std::string composed;
  out.toUTF8String(composed);
  return composed;
}

}  // namespace ridover::exclusions
