// Selection and exclusion costs: JSON decode and encode of a selection of a
// million nodes beside nlohmann's own parse of the same text, and the
// excluded-name test of a million names against 20 patterns (normalising and
// matching apart and together).
//
// Run: data_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "data/exclusions/exclusion.hpp"
#include "data/greylist/greylist.hpp"
#include "log/log.hpp"

namespace {

using ridover::exclusions::List;
using ridover::exclusions::Normalizer;
using ridover::greylist::GreyList;

// Together with the per-folder count these give kNodes below: 1 root + 1,000 folders + 1,000 × 999
// files = 1,000,001.
constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 999;  // with the folders and the root: 1,000,001 nodes

// A repository root with 1000 partly selected folders of 999 files each, in
// name order.
std::unique_ptr<GreyList> bigSelection() {
  auto root = std::make_unique<GreyList>("C:\\Users\\someone\\Documents", false);
  GreyList* folder = nullptr;
  for (int f = 0; f < kFolders; ++f) {
    // Children form a singly linked list: the first child goes into the parent's SubTreesRoot and
    // each later one into its previous sibling's Next, so the list keeps insertion order.
    auto& slot = folder ? folder->Next : root->SubTreesRoot;
    // Numbering from 100000 keeps every suffix six digits long ("folder 100000" to "folder
    // 100999"), so string order matches numeric order and the list comes out in name order.
    slot = std::make_unique<GreyList>("folder " + std::to_string(100000 + f), false);
    folder = slot.get();
    GreyList* file = nullptr;
    for (int i = 0; i < kFilesPerFolder; ++i) {
      auto& fslot = file ? file->Next : folder->SubTreesRoot;
      // The flag is false for every third file (i = 0, 3, …, 996), which is 333 of the 999 in each
      // folder, and true for the rest.
      fslot = std::make_unique<GreyList>("file-" + std::to_string(100000 + i) + ".docx", i % 3 != 0);
      file = fslot.get();
    }
  }
  return root;
}

const std::string& bigSelectionText() {
  // Built and encoded once, on first call, so the decode and nlohmann-parse benchmarks read the
  // same text and neither times its making.
  static const std::string text = ridover::greylist::Encode(*bigSelection());
  return text;
}

// Kept in int64_t so that the products with state.iterations() below stay 64-bit.
constexpr int64_t kNodes = 1 + kFolders + int64_t{kFolders} * kFilesPerFolder;

void BM_SelectionDecode(benchmark::State& state) {
  const std::string& text = bigSelectionText();
  for (auto _ : state) {
    auto root = ridover::greylist::ParseSelection(text);
    if (!root) state.SkipWithError(root.error().Message().c_str());
    benchmark::DoNotOptimize(root);
  }
  // Items per iteration are nodes, so the reported item rate reads as nodes decoded per second.
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SelectionDecode)->Unit(benchmark::kMillisecond);

// Baseline: nlohmann's DOM parse (and destruction) of the same text.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = bigSelectionText();
  for (auto _ : state) {
    auto doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_SelectionEncode(benchmark::State& state) {
  // Built outside the loop so only Encode is timed; `bytes` keeps the last encoded length for the
  // byte rate.
  auto root = bigSelection();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = ridover::greylist::Encode(*root);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_SelectionEncode)->Unit(benchmark::kMillisecond);

// Baseline: nlohmann's dump of its own DOM of the same selection.
void BM_NlohmannDump(benchmark::State& state) {
  // The DOM is parsed once outside the loop; only dump is timed.
  auto doc = nlohmann::json::parse(bigSelectionText());
  for (auto _ : state) {
    std::string text = doc.dump();
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

constexpr int kNames = 1000000;

const std::vector<std::string>& names() {
  // Name i takes its stem from i % 10 and its extension from (i / 10) % 10, so every stem meets
  // every extension; for example, i = 23 gives "photo 23.xlsx".
  static const std::vector<std::string> all = [] {
    static const char* const stems[] = {"Report", "Résumé", "~$budget", "photo", "Thumbs", "Café olé", "notes",
                                        "ΣΥΝΑΝΤΗΣΗ", "backup", "data"};
    static const char* const exts[] = {".docx", ".TMP", ".xlsx", ".jpg", ".db", ".txt", ".log", ".pdf", ".bak", ""};
    std::vector<std::string> v;
    v.reserve(kNames);
    for (int i = 0; i < kNames; ++i) {
      v.push_back(std::string(stems[i % 10]) + " " + std::to_string(i) + exts[(i / 10) % 10]);
    }
    return v;
  }();
  return all;
}

List twentyPatterns() {
  // One newline-separated string holding 20 patterns, all in lower case, while some names carry
  // upper case or non-ASCII letters.
  return List::Build({"*.tmp\n~$*\n*.bak\nthumbs.db\ndesktop.ini\n*.log\n*.swp\n*~\n.ds_store\n*.part\n"
                      "*.crdownload\n*.lock\nnode_modules*\n*.obj\n*.pch\n*.ilk\n*.cache\ncore.*\n*.o\n*.pyc"});
}

void BM_ExclusionTestPerName(benchmark::State& state) {
  // Log lines are sent to a sink that drops them, so they do not mix with the results.
  ridover::log::SetOutputForTest([](std::string_view) {});
  const auto& all = names();
  List list = twentyPatterns();
  Normalizer normalizer;
  int64_t excluded = 0;
  for (auto _ : state) {
    // Each boolean result adds 0 or 1, so `excluded` counts matches over every pass.
    for (const std::string& n : all) excluded += ridover::exclusions::IsExcluded(n, normalizer, list);
  }
  // Integer division of the total by the iteration count gives the matches in one pass of a
  // million names.
  state.counters["excluded"] = static_cast<double>(excluded / state.iterations());
  // kIsRate divides by elapsed time and kInvert turns the result over, so per_name shows seconds
  // per name rather than names per second.
  state.counters["per_name"] = benchmark::Counter(static_cast<double>(state.iterations() * all.size()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(all.size()));
}
BENCHMARK(BM_ExclusionTestPerName)->Unit(benchmark::kMillisecond);

// The two halves of the test apart: folding the name, then matching it.
void BM_NormalizeOnlyPerName(benchmark::State& state) {
  const auto& all = names();
  Normalizer normalizer;
  for (auto _ : state) {
    for (const std::string& n : all) benchmark::DoNotOptimize(normalizer.Normalize(n));
  }
  state.counters["per_name"] = benchmark::Counter(static_cast<double>(state.iterations() * all.size()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NormalizeOnlyPerName)->Unit(benchmark::kMillisecond);

void BM_MatchOnlyPerName(benchmark::State& state) {
  ridover::log::SetOutputForTest([](std::string_view) {});
  std::vector<std::string> folded;
  Normalizer normalizer;
  // Names are folded up front, so the loop times only Matches on already normalised text.
  for (const std::string& n : names()) folded.push_back(*normalizer.Normalize(n));
  List list = twentyPatterns();
  for (auto _ : state) {
    for (const std::string& n : folded) benchmark::DoNotOptimize(list.Matches(n));
  }
  state.counters["per_name"] = benchmark::Counter(static_cast<double>(state.iterations() * folded.size()),
                                                  benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MatchOnlyPerName)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which takes the benchmark flags such as --benchmark_filter.
BENCHMARK_MAIN();
