/*
 * Turns selection trees into JSON and back. Decode feeds nlohmann's SAX events to Builder, which
 * attaches a new GreyList to its parent's Next or SubTreesRoot as each object opens and keeps one
 * Frame per open object. Encode writes the tree back with its own string escaper, and appends
 * nothing but JSON text to the output. The destructor, Clone, String, Equal, Validate and the
 * encoder each walk the tree with a heap-allocated vector as their stack. ParseSelection runs
 * Decode, then Validate, then the optional root-path check, and stops at the first failure.
 */
#include "data/greylist/greylist.hpp"

#include "base/utf8.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/format.hpp"

namespace ridover::greylist {
namespace {

// Longest parser message kept in an error; a longer one is cut to this many bytes and "..." is
// added.
constexpr size_t kMaxMessageBytes = 300;



void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      ++i;
      continue;
    }
    size_t n = ValidRuneLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
}

// SAX handler that builds the tree straight from the token stream. nlohmann's
// SAX driver keeps its own nesting state in a bit vector, and this handler keeps
// one frame per open node, so a chain of any depth costs heap, not stack.
class Builder {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // null leaves a field at its zero value: no name, not selected, no link.
  bool null() { return scalar("null", [](GreyList&, Key) { return true; }); }
  // A boolean is accepted only as the value of "scanfolder"; under any other known key scalar
  // reports a wrong type.
  bool boolean(bool v) {
    return scalar("a boolean", [v](GreyList& n, Key k) {
      if (k != Key::kScanFolder) return false;
      n.ScanFolder = v;
      return true;
    });
  }
  // No field takes a number or binary data, so refuse makes these an error unless the key is
  // unknown, in which case scalar drops the value.
  bool number_integer(number_integer_t) { return scalar("a number", refuse); }
  bool number_unsigned(number_unsigned_t) { return scalar("a number", refuse); }
  bool number_float(number_float_t, const string_t&) { return scalar("a number", refuse); }
  bool binary(binary_t&) { return scalar("binary data", refuse); }
  // The parser's string is moved into Name; it is only taken for the "name" key.
  bool string(string_t& v) {
    return scalar("a string", [&v](GreyList& n, Key k) {
      if (k != Key::kName) return false;
      n.Name = std::move(v);
      return true;
    });
  }

  // The first top-level object becomes the root. An object after the root has closed is refused. A
  // nested object must be the value of "next" or "subtree"; clearing pending means the next event
  // in this frame must be a key. The seen bits stop a link from being filled twice.
  bool start_object(std::size_t) {
    if (skipping()) return true;
    if (frames_.empty()) {
      if (root_) return fail("selection: more than one top-level value");
      root_ = std::make_unique<GreyList>();
      frames_.push_back({root_.get()});
      return true;
    }
    Frame& top = frames_.back();
    Key k = std::exchange(top.pending, Key::kNone);
    std::unique_ptr<GreyList>* slot = nullptr;
    if (k == Key::kNext) slot = &top.node->Next;
    else if (k == Key::kSubtree) slot = &top.node->SubTreesRoot;
    else return wrongType(k, "an object");
    *slot = std::make_unique<GreyList>();
    frames_.push_back({slot->get()});
    return true;
  }
  // Inside a skipped value this only lowers the count; the skipped object's own end brings it from
  // 1 to 0.
  bool end_object() {
    if (skipDepth_ > 0) return leaveSkipped();
    frames_.pop_back();
    return true;
  }
  // Arrays fit no known key, so outside a skipped value an array is always an error. This means
  // end_array is only reached while skipping.
  bool start_array(std::size_t) {
    if (skipping()) return true;
    if (frames_.empty()) return fail("selection: the text is not a JSON object");
    return wrongType(frames_.back().pending, "an array");
  }
  bool end_array() { return leaveSkipped(); }

  // The seen mask has one bit per Key value, e.g. kSubtree (3) uses bit 8. Unknown keys are not
  // tracked, so they may repeat.
  bool key(string_t& name) {
    if (skipDepth_ > 0) return true;
    Frame& top = frames_.back();
    Key k = Key::kUnknown;
    if (name == "name") k = Key::kName;
    else if (name == "next") k = Key::kNext;
    else if (name == "subtree") k = Key::kSubtree;
    else if (name == "scanfolder") k = Key::kScanFolder;
    if (k != Key::kUnknown) {
      unsigned bit = 1u << static_cast<unsigned>(k);
      if (top.seen & bit) return fail(Format("selection: key %q given twice in one node", name));
      top.seen |= bit;
    }
    top.pending = k;
    return true;
  }

  // Returning false stops the SAX driver, and only the first error is kept.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The reader's message quotes the token it stopped at, which in a
    // hostile document can be megabytes long.
    std::string message = ex.what();
    if (message.size() > kMaxMessageBytes) message = message.substr(0, kMaxMessageBytes) + "...";
    if (!err_) err_ = Error::New(Format("selection: %s", message));
    return false;
  }

  // A recorded error wins over a partly built root, which is freed along with the Builder.
  Result<std::unique_ptr<GreyList>> take() {
    if (err_) return Fail(err_);
    if (!root_) return Fail(Error::New("selection: the text is not a JSON object"));
    return std::move(root_);
  }

 private:
  // kNone means no key is waiting for a value. kUnknown marks a key whose value is dropped. The
  // numeric values double as bit positions in Frame::seen.
  enum class Key : unsigned { kNone, kName, kNext, kSubtree, kScanFolder, kUnknown };
  // One per open object: the node being filled, the key awaiting its value, and the known keys
  // already seen in it.
  struct Frame {
    GreyList* node;
    Key pending = Key::kNone;
    unsigned seen = 0;
  };

  static bool refuse(GreyList&, Key) { return false; }

  static const char* keyName(Key k) {
    switch (k) {
      case Key::kName: return "name";
      case Key::kNext: return "next";
      case Key::kSubtree: return "subtree";
      case Key::kScanFolder: return "scanfolder";
      default: return "?";
    }
  }
  static const char* wanted(Key k) {
    switch (k) {
      case Key::kName: return "a string";
      case Key::kScanFolder: return "a boolean";
      default: return "an object or null";
    }
  }

  // A value of an unknown key is read and dropped, containers included; the
  // count of open containers inside it is all that is kept.
  bool skipping() {
    if (skipDepth_ > 0) {
      ++skipDepth_;
      return true;
    }
    if (!frames_.empty() && frames_.back().pending == Key::kUnknown) {
      frames_.back().pending = Key::kNone;
      skipDepth_ = 1;
      return true;
    }
    return false;
  }
  bool leaveSkipped() {
    --skipDepth_;
    return true;
  }

  // Common path for every scalar event: it takes the pending key and lets `apply` store the value
  // or refuse it.
  template <class Apply>
  bool scalar(const char* what, Apply apply) {
    if (skipDepth_ > 0) return true;
    if (frames_.empty()) return fail("selection: the text is not a JSON object");
    Frame& top = frames_.back();
    Key k = std::exchange(top.pending, Key::kNone);
    if (k == Key::kUnknown) return true;
    if (!apply(*top.node, k)) return wrongType(k, what);
    return true;
  }

  // The message names the key, the kind of value found and the kind wanted there.
  bool wrongType(Key k, const char* what) {
    return fail(Format("selection: %q holds %s, want %s", keyName(k), what, wanted(k)));
  }
  // Keeps the earliest message, so the reported error is the one that actually stopped the parse.
  bool fail(std::string message) {
    if (!err_) err_ = Error::New(std::move(message));
    return false;
  }

  std::unique_ptr<GreyList> root_;
  std::vector<Frame> frames_;
  size_t skipDepth_ = 0;
  Error err_;
};

}  // namespace

GreyList::~GreyList() {
  // Unlink every descendant before it dies, so each destructor below finds a
  // node without links and the chain never unwinds on the stack.
  std::vector<std::unique_ptr<GreyList>> pending;
  if (Next) pending.push_back(std::move(Next));
  if (SubTreesRoot) pending.push_back(std::move(SubTreesRoot));
  while (!pending.empty()) {
    std::unique_ptr<GreyList> n = std::move(pending.back());
    pending.pop_back();
    if (n->Next) pending.push_back(std::move(n->Next));
    if (n->SubTreesRoot) pending.push_back(std::move(n->SubTreesRoot));
  }
}

// Each copy node is made with its name and flag as soon as its source link is seen. The pair is
// then queued so its own links are filled later, which lets visiting order not matter.
std::unique_ptr<GreyList> GreyList::Clone() const {
  auto root = std::make_unique<GreyList>(Name, ScanFolder);
  std::vector<std::pair<const GreyList*, GreyList*>> pending{{this, root.get()}};
  while (!pending.empty()) {
    auto [from, to] = pending.back();
    pending.pop_back();
    if (from->Next) {
      to->Next = std::make_unique<GreyList>(from->Next->Name, from->Next->ScanFolder);
      pending.emplace_back(from->Next.get(), to->Next.get());
    }
    if (from->SubTreesRoot) {
      to->SubTreesRoot = std::make_unique<GreyList>(from->SubTreesRoot->Name, from->SubTreesRoot->ScanFolder);
      pending.emplace_back(from->SubTreesRoot.get(), to->SubTreesRoot.get());
    }
  }
  return root;
}

std::string GreyList::String() const {
  std::string out;
  // Pre-order: the sibling is pushed first so the child comes out first.
  std::vector<std::pair<const GreyList*, size_t>> pending{{this, 0}};
  while (!pending.empty()) {
    auto [n, depth] = pending.back();
    pending.pop_back();
    out += Format("%s%s (%v)\n", std::string(depth, '\t'), n->Name, n->ScanFolder);
    if (n->Next) pending.emplace_back(n->Next.get(), depth);
    if (n->SubTreesRoot) pending.emplace_back(n->SubTreesRoot.get(), depth + 1);
  }
  return out;
}

// Null pairs are pushed too: they match only when both sides are null, so a link present on one
// side alone fails the comparison.
bool Equal(const GreyList* a, const GreyList* b) {
  std::vector<std::pair<const GreyList*, const GreyList*>> pending{{a, b}};
  while (!pending.empty()) {
    auto [x, y] = pending.back();
    pending.pop_back();
    if (!x || !y) {
      if (x != y) return false;
      continue;
    }
    if (x->Name != y->Name || x->ScanFolder != y->ScanFolder) return false;
    pending.emplace_back(x->Next.get(), y->Next.get());
    pending.emplace_back(x->SubTreesRoot.get(), y->SubTreesRoot.get());
  }
  return true;
}

namespace {

// Each node passes through stages 0 (name and next), 1 (subtree) and 2 (scanfolder and the closing
// brace).
void encodeInto(std::string& out, const GreyList& node) {
  // A node's object stays open while its "next" and then its "subtree" are
  // written inside it; the stage says which of its members comes next.
  struct Frame {
    const GreyList* node;
    int stage;
  };
  std::vector<Frame> stack{{&node, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GreyList* n = f.node;
    // `f` refers into the vector: its stage is bumped before any push_back, and `f` is not used
    // afterwards. This matters because a push may reallocate the vector and leave `f` dangling.
    switch (f.stage++) {
      case 0:
        out += "{\"name\":";
        appendJSONString(out, n->Name);
        out += ",\"next\":";
        if (n->Next) {
          stack.push_back({n->Next.get(), 0});
        } else {
          out += "null";
        }
        break;
      case 1:
        out += ",\"subtree\":";
        if (n->SubTreesRoot) {
          stack.push_back({n->SubTreesRoot.get(), 0});
        } else {
          out += "null";
        }
        break;
      default:
        out += n->ScanFolder ? ",\"scanfolder\":true}" : ",\"scanfolder\":false}";
        stack.pop_back();
        break;
    }
  }
}

}  // namespace

std::string Encode(const GreyList& node) {
  std::string out;
  encodeInto(out, node);
  return out;
}

// In strict mode anything after the first JSON value is a parse error. The driver's own return
// value is ignored because the builder records every failure.
Result<std::unique_ptr<GreyList>> Decode(std::string_view json) {
  Builder builder;
  nlohmann::json::sax_parse(json.begin(), json.end(), &builder, nlohmann::json::input_format_t::json,
                            /*strict=*/true);
  return builder.take();
}

// The root is checked apart from the rest, because it holds a whole path and may contain
// separators.
Error Validate(const GreyList& root) {
  if (root.Name.empty()) return Error::New("selection: the root has no name");
  if (root.Name.size() > kMaxRootBytes) return Error::New("selection: the root path is too long");
  if (root.Name.find('\0') != std::string::npos) return Error::New("selection: the root path holds a NUL");
  if (!ValidUTF8(root.Name)) return Error::New("selection: the root path is not valid UTF-8");
  if (root.Next) return Error::New("selection: the root has a next sibling");
  std::vector<const GreyList*> pending;
  if (root.SubTreesRoot) pending.push_back(root.SubTreesRoot.get());
  while (!pending.empty()) {
    const GreyList* n = pending.back();
    pending.pop_back();
    const std::string& name = n->Name;
    if (name.size() > kMaxNameBytes) return Error::New(Format("selection: a name of %d bytes is too long", name.size()));
    // The explicit length 3 is what puts NUL in the set; as a C string the set would stop before
    // it.
    if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
      return Error::New(Format("selection: %q is not a single path element", name));
    }
    if (!ValidUTF8(name)) return Error::New(Format("selection: %q is not valid UTF-8", name));
    if (n->Next) pending.push_back(n->Next.get());
    if (n->SubTreesRoot) pending.push_back(n->SubTreesRoot.get());
  }
  return Error();
}

// When Decode fails, its result is returned as it is.
Result<std::unique_ptr<GreyList>> ParseSelection(std::string_view json, std::optional<std::string_view> rootPath) {
  auto root = Decode(json);
  if (!root) return root;
  if (Error err = Validate(**root)) return Fail(err);
  if (rootPath && (*root)->Name != *rootPath) {
    return Fail(Error::New(Format("selection: the root %q is not the repository path %q", (*root)->Name, *rootPath)));
  }
  return root;
}

// floor rather than truncation keeps the day and the time of day right for times before 1970.
std::string FormatRFC3339(Time t) {
  using namespace std::chrono;
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()),
                        static_cast<int>(tod.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  // Trailing zeros are trimmed, e.g. 120000 µs becomes ".120000" and then ".12". A whole second
  // gets no fraction at all.
  if (long frac = static_cast<long>(tod.subseconds().count()); frac != 0) {
    std::snprintf(buf, sizeof buf, ".%06ld", frac);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

// The selection goes through the same encoder as Encode(GreyList), and an absent selection is
// written as null.
std::string Encode(const RepositoryGreyList& record) {
  std::string out = "{\"repoid\":";
  appendJSONString(out, record.RepoId);
  out += ",\"greylist\":";
  if (record.GreyList) {
    encodeInto(out, *record.GreyList);
  } else {
    out += "null";
  }
  out += Format(",\"size\":%d,\"created\":\"%s\"}", record.Size, FormatRFC3339(record.Created));
  return out;
}

}  // namespace ridover::greylist
