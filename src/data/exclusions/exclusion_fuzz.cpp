// Exclusion patterns as the server sends them and file names tested against
// them. The input is two texts separated by the first NUL: the exclusions
// text (one glob per line) and a file name. Every line translates to a
// pattern that compiles, every line that is UTF-8 matches itself, and the
// combined automaton agrees with the patterns tried one by one. Matching is
// linear; a slow input shows up as a timeout.
#include "data/exclusions/exclusion.hpp"
#include "fuzz/fuzz_target.hpp"
#include "base/utf8.hpp"
#include "log/log.hpp"

namespace ridover::fuzz {

std::vector<std::string> Seeds() {
  std::vector<std::string> seeds;
  for (const auto& [globs, name] : std::vector<std::pair<std::string, std::string>>{
           {"*.tmp\n~*\nThumbs.db", "R\xc3\xa9sum\xc3\xa9.TMP"},
           {"a(b)+c.[x]{2}|^$\\?", "a(b)+c.[x]{2}|^$\\?"},
           {"*\xc3\xa9*", "caf\xc3\xa9"},
           {"**a**b**", "xaxbx\nline"},
           {"bad\xff", "bad"},
       }) {
    seeds.push_back(globs + std::string(1, '\0') + name);
  }
  return seeds;
}

}  // namespace ridover::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ridover;
  static const bool quiet = [] {
    log::SetOutputForTest([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  const std::string_view text = fuzz::AsText(data, size);
  const size_t nul = text.find('\0');
  const std::string globs(text.substr(0, nul));
  const std::string_view name = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

  std::vector<std::string_view> lines;
  for (size_t start = 0;;) {
    const size_t end = globs.find('\n', start);
    lines.push_back(std::string_view(globs).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  const auto list = exclusions::List::Build({globs});
  if (lines.front().empty()) {
    fuzz::Check(list.empty(), "an empty first line means no exclusions");
    return 0;
  }
  bool anyTooLong = false;
  for (auto l : lines) anyTooLong = anyTooLong || l.size() > exclusions::kMaxPatternBytes;
  if (anyTooLong) {
    fuzz::Check(list.empty(), "a line too long drops the whole list");
    return 0;
  }
  fuzz::Check(list.size() == lines.size(), "every translated line compiles");

  for (auto l : lines) {
    const std::string translated = exclusions::TranslateRegexp(l);
    fuzz::Check(translated.front() == '^' && translated.back() == '$', "a translation is anchored", translated);
    fuzz::Check(ValidUTF8(translated), "a translation is UTF-8", translated);
    if (ValidUTF8(l)) {
      fuzz::Check(list.Matches(l), "a UTF-8 glob matches itself", l);
    }
  }

  exclusions::Normalizer normalizer;
  auto normalised = normalizer.Normalize(name);
  if (normalised) {
    fuzz::Check(ValidUTF8(*normalised), "a normalised name is UTF-8");
    fuzz::Check(list.Matches(*normalised) == list.MatchesOneByOne(*normalised),
                "the combined automaton agrees with the patterns one by one", *normalised);
    fuzz::Check(exclusions::IsExcluded(name, normalizer, list) == list.Matches(*normalised),
                "IsExcluded tests the normalised name");
  } else {
    fuzz::Check(!ValidUTF8(name), "only a name that is not UTF-8 fails to normalise");
    fuzz::Check(exclusions::IsExcluded(name, normalizer, list), "a name that cannot be normalised is excluded");
  }
  return 0;
}
