#include "deamons/singleclient/tree.hpp"

#include <cbor.h>

#include <array>
#include <cstring>
#include <limits>
#include <vector>

#include "base/format.hpp"
#include "log/log.hpp"

// The tree file is CBOR (RFC 8949), self-describing in two ways: it starts with
// the self-describe tag, and it names the fields before it uses them, the way
// gob sends a type before its values:
//
//   55799([ ["Name", "Modification", "Size", "Recurse", "ReadFolder", "SubTreesRoot", "Next"],
//           ["Seconds", "Nanoseconds", "Offset"],
//           root ])
//
// where every record is an array holding the fields in the order the first
// list names them (Name a byte string, since file names need not be UTF-8;
// Modification an array in the order of the second list; Size an integer,
// -1 when unknown; Next and SubTreesRoot a record or null; the flags
// booleans). Files written before sizes were kept have no "Size" in their
// list and load with every size unknown. Naming the fields once
// keeps a million-node file near 30 MB instead of three times that with a
// map per node. The decoder follows whatever order the lists give.
//
// `Next` is written last in each record, so a list of siblings is a chain of
// tail positions: the encoder and decoder need one stack entry per folder
// level, not per sibling.

namespace ridover::singleclient {

static_assert(std::is_same_v<TimePoint::duration, std::chrono::nanoseconds>,
              "tree times are kept to the nanosecond");

const Error errBadTreeFile = Error::New("corrupt tree file");

Tree::~Tree() {
  // Every node is detached from its links before it is freed, so freeing it
  // never reaches another node.
  if (!Next && !SubTreesRoot) return;
  std::vector<std::unique_ptr<Tree>> doomed;
  if (Next) doomed.push_back(std::move(Next));
  if (SubTreesRoot) doomed.push_back(std::move(SubTreesRoot));
  while (!doomed.empty()) {
    std::unique_ptr<Tree> n = std::move(doomed.back());
    doomed.pop_back();
    if (n->Next) doomed.push_back(std::move(n->Next));
    if (n->SubTreesRoot) doomed.push_back(std::move(n->SubTreesRoot));
  }
}

void Tree::invalidateTree() {
  std::vector<Tree*> todo{this};
  while (!todo.empty()) {
    Tree* n = todo.back();
    todo.pop_back();
    for (; n != nullptr; n = n->Next.get()) {
      n->Modification = TreeTime();
      if (n->SubTreesRoot) todo.push_back(n->SubTreesRoot.get());
    }
  }
}

void Tree::RecordFile(const fs::FileStat& st, TimePoint readAt) {
  Size = st.Size;
  // A window around the read rather than a distance: the difference overflows
  // for a time at either end of the range (a file without one, FILETIME 0,
  // is TimePoint::min()).
  const bool nearRead = st.ModTime > readAt - kTimeTrustMargin && st.ModTime < readAt + kTimeTrustMargin;
  Modification = nearRead ? TreeTime() : TreeTime(st.ModTime);
}

namespace {

enum Field : uint8_t { kName, kModification, kNext, kSubTreesRoot, kRecurse, kReadFolder, kSize, kFieldCount };
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "Name", "Modification", "Next", "SubTreesRoot", "Recurse", "ReadFolder", "Size"};
constexpr std::array<Field, kFieldCount> kWriteOrder = {kName,      kModification, kSize,        kRecurse,
                                                        kReadFolder, kSubTreesRoot, kNext};
// Files written before sizes were kept name every field but Size.
constexpr size_t kOldFieldCount = kFieldCount - 1;

enum TimeField : uint8_t { kSeconds, kNanoseconds, kOffset, kTimeFieldCount };
constexpr std::array<std::string_view, kTimeFieldCount> kTimeFieldNames = {"Seconds", "Nanoseconds", "Offset"};

constexpr uint64_t kSelfDescribeTag = 55799;
constexpr int64_t kNanosPerSecond = 1'000'000'000;
// Real zone offsets stay well within a day.
constexpr int64_t kMaxOffset = 24 * 3600 - 1;

// ---- encoding ----

// Writes the CBOR items of the tree file into a buffer handed to the sink in
// pieces of about `chunk` bytes. Each item's head is written here, in its
// shortest form (as libcbor writes it): a call into the library per item cost
// more than the rest of the save.
class Encoder {
 public:
  Encoder(const std::function<Error(std::string_view)>& sink, size_t chunk) : sink_(sink), chunk_(chunk) {
    buf_.resize(chunk + 4096);
  }

  void uint(uint64_t v) { head(0, v); }
  void integer(int64_t v) {
    if (v >= 0) {
      head(0, static_cast<uint64_t>(v));
    } else {
      head(1, static_cast<uint64_t>(-1 - v));
    }
  }
  void bytes(std::string_view s) {
    head(2, s.size());
    append(s);
  }
  void text(std::string_view s) {
    head(3, s.size());
    append(s);
  }
  void array(size_t n) { head(4, n); }
  void tag(uint64_t t) { head(6, t); }
  void boolean(bool b) { simple(b ? 0xf5 : 0xf4); }
  void null() { simple(0xf6); }

  void time(const TreeTime& t) {
    const int64_t ns = t.When.time_since_epoch().count();
    int64_t sec = ns / kNanosPerSecond;
    int64_t nsec = ns % kNanosPerSecond;
    if (nsec < 0) {
      sec -= 1;
      nsec += kNanosPerSecond;
    }
    array(kTimeFieldCount);
    integer(sec);
    integer(nsec);
    integer(t.Offset);
  }

  Error flushIfFull() { return len_ >= chunk_ ? flush() : Error(); }
  Error flush() {
    if (len_ == 0) return {};
    Error err = sink_(std::string_view(buf_.data(), len_));
    len_ = 0;
    return err;
  }

 private:
  // Room for `n` more bytes.
  char* room(size_t n) {
    if (buf_.size() - len_ < n) buf_.resize(len_ + n + chunk_);
    return buf_.data() + len_;
  }
  void head(unsigned major, uint64_t v) {
    auto* p = reinterpret_cast<unsigned char*>(room(9));
    const auto m = static_cast<unsigned char>(major << 5);
    size_t width = 0;
    if (v < 24) {
      p[0] = static_cast<unsigned char>(m | v);
    } else if (v <= 0xff) {
      p[0] = m | 24;
      width = 1;
    } else if (v <= 0xffff) {
      p[0] = m | 25;
      width = 2;
    } else if (v <= 0xffffffff) {
      p[0] = m | 26;
      width = 4;
    } else {
      p[0] = m | 27;
      width = 8;
    }
    for (size_t i = 0; i < width; ++i) p[1 + i] = static_cast<unsigned char>(v >> (8 * (width - 1 - i)));
    len_ += 1 + width;
  }
  void simple(unsigned char b) {
    *room(1) = static_cast<char>(b);
    ++len_;
  }
  void append(std::string_view s) {
    if (s.empty()) return;
    std::memcpy(room(s.size()), s.data(), s.size());
    len_ += s.size();
  }

  const std::function<Error(std::string_view)>& sink_;
  const size_t chunk_;
  std::vector<char> buf_;
  size_t len_ = 0;
};

// ---- decoding ----

struct Frame {
  enum Kind : uint8_t { kFile, kFields, kTimeFields, kRecord, kTime };
  Kind kind;
  uint8_t index = 0;
  uint8_t size = 0;
  Tree* node = nullptr;
  std::array<int64_t, kTimeFieldCount> time{};
};

enum class Item { kUint, kNegint, kBytes, kText, kArray, kNull, kBool, kTag, kOther };

class Decoder {
 public:
  explicit Decoder(std::string_view data) : data_(data) {}

  Result<std::unique_ptr<Tree>> run();

  // One decoded item; `n` is the integer, the length or the tag; `p` a string's bytes.
  void item(Item kind, uint64_t n = 0, const unsigned char* p = nullptr, const char* what = nullptr);

 private:
  void fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
  }
  void push(Frame::Kind kind, uint8_t size, Tree* node = nullptr) {
    stack_.push_back(Frame{kind, 0, size, node, {}});
    owed_ += size;
  }
  // The current element of the top frame is complete.
  void completed();
  bool finishTime(const Frame& f);
  bool arrayOf(Item kind, uint64_t n, uint8_t size, const char* of);
  void record(Frame& f, Item kind, uint64_t n, const unsigned char* p);

  std::string_view data_;
  size_t pos_ = 0;
  // Bytes the open frames still need at the least (one per element left), so a
  // file that claims more than it holds is refused before it is believed.
  uint64_t owed_ = 0;
  std::vector<Frame> stack_;
  std::array<Field, kFieldCount> order_{};
  uint8_t fields_ = kFieldCount;  // how many fields the file's records hold
  std::array<TimeField, kTimeFieldCount> timeOrder_{};
  std::unique_ptr<Tree> root_;
  bool tagged_ = false;
  bool done_ = false;
  std::string error_;
};

Decoder* self(void* ctx) { return static_cast<Decoder*>(ctx); }

// Lengths arrive as size_t from libcbor 0.8 (Debian 12) and as uint64_t from
// 0.10 (the Windows build's): `auto` takes either.
const cbor_callbacks kCallbacks = [] {
  cbor_callbacks c{};
  c.uint8 = [](void* ctx, uint8_t v) { self(ctx)->item(Item::kUint, v); };
  c.uint16 = [](void* ctx, uint16_t v) { self(ctx)->item(Item::kUint, v); };
  c.uint32 = [](void* ctx, uint32_t v) { self(ctx)->item(Item::kUint, v); };
  c.uint64 = [](void* ctx, uint64_t v) { self(ctx)->item(Item::kUint, v); };
  c.negint8 = [](void* ctx, uint8_t v) { self(ctx)->item(Item::kNegint, v); };
  c.negint16 = [](void* ctx, uint16_t v) { self(ctx)->item(Item::kNegint, v); };
  c.negint32 = [](void* ctx, uint32_t v) { self(ctx)->item(Item::kNegint, v); };
  c.negint64 = [](void* ctx, uint64_t v) { self(ctx)->item(Item::kNegint, v); };
  c.byte_string = [](void* ctx, cbor_data p, auto n) { self(ctx)->item(Item::kBytes, n, p); };
  c.byte_string_start = [](void* ctx) { self(ctx)->item(Item::kOther, 0, nullptr, "chunked byte string"); };
  c.string = [](void* ctx, cbor_data p, auto n) { self(ctx)->item(Item::kText, n, p); };
  c.string_start = [](void* ctx) { self(ctx)->item(Item::kOther, 0, nullptr, "chunked text"); };
  c.array_start = [](void* ctx, auto n) { self(ctx)->item(Item::kArray, n); };
  c.indef_array_start = [](void* ctx) { self(ctx)->item(Item::kOther, 0, nullptr, "open-ended array"); };
  c.map_start = [](void* ctx, auto) { self(ctx)->item(Item::kOther, 0, nullptr, "map"); };
  c.indef_map_start = [](void* ctx) { self(ctx)->item(Item::kOther, 0, nullptr, "open-ended map"); };
  c.tag = [](void* ctx, uint64_t t) { self(ctx)->item(Item::kTag, t); };
  c.float2 = [](void* ctx, float) { self(ctx)->item(Item::kOther, 0, nullptr, "float"); };
  c.float4 = [](void* ctx, float) { self(ctx)->item(Item::kOther, 0, nullptr, "float"); };
  c.float8 = [](void* ctx, double) { self(ctx)->item(Item::kOther, 0, nullptr, "float"); };
  c.undefined = [](void* ctx) { self(ctx)->item(Item::kOther, 0, nullptr, "undefined"); };
  c.null = [](void* ctx) { self(ctx)->item(Item::kNull); };
  c.boolean = [](void* ctx, bool b) { self(ctx)->item(Item::kBool, b ? 1 : 0); };
  c.indef_break = [](void* ctx) { self(ctx)->item(Item::kOther, 0, nullptr, "break"); };
  return c;
}();

const char* itemName(Item kind) {
  switch (kind) {
    case Item::kUint:
    case Item::kNegint:
      return "integer";
    case Item::kBytes:
      return "byte string";
    case Item::kText:
      return "text";
    case Item::kArray:
      return "array";
    case Item::kNull:
      return "null";
    case Item::kBool:
      return "boolean";
    case Item::kTag:
      return "tag";
    case Item::kOther:
      break;
  }
  return "item";
}

Result<std::unique_ptr<Tree>> Decoder::run() {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data_.data());
  while (error_.empty() && pos_ < data_.size()) {
    if (done_) {
      fail("data after the tree");
      break;
    }
    cbor_decoder_result r = cbor_stream_decode(bytes + pos_, data_.size() - pos_, &kCallbacks, this);
    if (r.status == CBOR_DECODER_NEDATA) {
      fail("truncated");
      break;
    }
    if (r.status != CBOR_DECODER_FINISHED || r.read == 0) {
      fail("malformed item");
      break;
    }
    if (!error_.empty()) break;
    pos_ += r.read;
    if (owed_ > data_.size() - pos_) fail("truncated");
  }
  if (error_.empty() && !done_) fail("truncated");
  if (!error_.empty()) {
    // The partial tree goes with the decoder, freed like any other.
    return Fail(Error::Wrap(Format("%v: %s at byte %d", errBadTreeFile, error_, pos_), errBadTreeFile));
  }
  return std::move(root_);
}

bool Decoder::arrayOf(Item kind, uint64_t n, uint8_t size, const char* of) {
  if (kind != Item::kArray) {
    fail(Format("%s where %s was expected", itemName(kind), of));
    return false;
  }
  if (n != size) {
    fail(Format("%s of %d elements instead of %d", of, n, size));
    return false;
  }
  return true;
}

void Decoder::item(Item kind, uint64_t n, const unsigned char* p, const char* what) {
  if (!error_.empty()) return;
  if (kind == Item::kOther) return fail(Format("unexpected %s", what));
  if (stack_.empty()) {
    if (kind == Item::kTag && n == kSelfDescribeTag && !tagged_) {
      tagged_ = true;
      return;
    }
    if (arrayOf(kind, n, 3, "the tree file")) push(Frame::kFile, 3);
    return;
  }
  --owed_;  // this item starts the top frame's current element
  Frame& f = stack_.back();
  if (kind == Item::kTag) return fail("unexpected tag");
  switch (f.kind) {
    case Frame::kFile:
      if (f.index == 0) {
        if (kind == Item::kArray && n == kOldFieldCount) {
          fields_ = kOldFieldCount;
          push(Frame::kFields, kOldFieldCount);
        } else if (arrayOf(kind, n, kFieldCount, "the field list")) {
          push(Frame::kFields, kFieldCount);
        }
      } else if (f.index == 1) {
        if (arrayOf(kind, n, kTimeFieldCount, "the time field list")) push(Frame::kTimeFields, kTimeFieldCount);
      } else if (arrayOf(kind, n, fields_, "a record")) {
        root_ = std::make_unique<Tree>();
        push(Frame::kRecord, fields_, root_.get());
      }
      return;
    case Frame::kFields:
    case Frame::kTimeFields: {
      if (kind != Item::kText) return fail(Format("%s where a field name was expected", itemName(kind)));
      const std::string_view name(reinterpret_cast<const char*>(p), n);
      const bool tree = f.kind == Frame::kFields;
      const size_t count = tree ? size_t{kFieldCount} : size_t{kTimeFieldCount};
      size_t id = 0;
      while (id < count && (tree ? kFieldNames[id] : kTimeFieldNames[id]) != name) ++id;
      if (id == count) return fail(Format("unknown field %q", name));
      for (uint8_t i = 0; i < f.index; ++i) {
        const size_t seen = tree ? static_cast<size_t>(order_[i]) : static_cast<size_t>(timeOrder_[i]);
        if (seen == id) return fail(Format("field %q twice", name));
      }
      if (tree && f.index + 1 == f.size && f.size == kOldFieldCount) {
        // An older file leaves out the size, and only the size.
        bool sizeNamed = id == kSize;
        for (uint8_t i = 0; i < f.index; ++i) sizeNamed = sizeNamed || order_[i] == kSize;
        if (sizeNamed) return fail("the field list lacks a field");
      }
      if (tree) {
        order_[f.index] = static_cast<Field>(id);
      } else {
        timeOrder_[f.index] = static_cast<TimeField>(id);
      }
      return completed();
    }
    case Frame::kRecord:
      return record(f, kind, n, p);
    case Frame::kTime: {
      int64_t v = 0;
      if (kind == Item::kUint && n <= uint64_t(std::numeric_limits<int64_t>::max())) {
        v = static_cast<int64_t>(n);
      } else if (kind == Item::kNegint && n <= uint64_t(std::numeric_limits<int64_t>::max())) {
        v = -1 - static_cast<int64_t>(n);
      } else {
        return fail(Format("%s where a time field was expected", itemName(kind)));
      }
      f.time[timeOrder_[f.index]] = v;
      return completed();
    }
  }
}

void Decoder::record(Frame& f, Item kind, uint64_t n, const unsigned char* p) {
  Tree* node = f.node;
  const Field field = order_[f.index];
  switch (field) {
    case kName:
      if (kind != Item::kBytes && kind != Item::kText) return fail(Format("%s where a name was expected", itemName(kind)));
      node->Name.assign(reinterpret_cast<const char*>(p), n);
      return completed();
    case kModification:
      if (arrayOf(kind, n, kTimeFieldCount, "a time")) push(Frame::kTime, kTimeFieldCount, node);
      return;
    case kSize:
      if (kind == Item::kUint && n <= uint64_t(std::numeric_limits<int64_t>::max())) {
        node->Size = static_cast<int64_t>(n);
      } else if (kind == Item::kNegint && n == 0) {
        node->Size = kUnknownSize;
      } else {
        return fail(Format("%s where a size was expected", itemName(kind)));
      }
      return completed();
    case kRecurse:
    case kReadFolder:
      if (kind != Item::kBool) return fail(Format("%s where a flag was expected", itemName(kind)));
      (field == kRecurse ? node->Recurse : node->ReadFolder) = n != 0;
      return completed();
    case kNext:
    case kSubTreesRoot: {
      if (kind == Item::kNull) return completed();
      if (!arrayOf(kind, n, fields_, "a record")) return;
      std::unique_ptr<Tree>& link = field == kNext ? node->Next : node->SubTreesRoot;
      link = std::make_unique<Tree>();
      if (f.index + 1 == f.size) {
        // The record's last element: it ends when the new one ends, so the new
        // record takes its place instead of stacking on it.
        f = Frame{Frame::kRecord, 0, fields_, link.get(), {}};
        owed_ += fields_;
      } else {
        push(Frame::kRecord, fields_, link.get());
      }
      return;
    }
    case kFieldCount:
      break;
  }
  fail("bad field");
}

bool Decoder::finishTime(const Frame& f) {
  const int64_t sec = f.time[kSeconds];
  const int64_t nsec = f.time[kNanoseconds];
  const int64_t off = f.time[kOffset];
  if (nsec < 0 || nsec >= kNanosPerSecond) {
    fail(Format("nanoseconds %d out of range", nsec));
    return false;
  }
  if (off < -kMaxOffset || off > kMaxOffset) {
    fail(Format("zone offset %d out of range", off));
    return false;
  }
  // Checked arithmetic: 32-bit targets have no 128-bit integer to widen into.
  // A negative time borrows a second first, so that the earliest instant
  // (seconds -9223372037, nanoseconds 145224192) does not overflow on the
  // way to a sum that fits.
  const bool borrow = sec < 0 && nsec > 0;
  int64_t ns = 0;
  if (__builtin_mul_overflow(borrow ? sec + 1 : sec, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, borrow ? nsec - kNanosPerSecond : nsec, &ns)) {
    fail(Format("time %d.%d out of range", sec, nsec));
    return false;
  }
  f.node->Modification = TreeTime(TimePoint(std::chrono::nanoseconds(ns)), static_cast<int32_t>(off));
  return true;
}

void Decoder::completed() {
  for (;;) {
    Frame& f = stack_.back();
    if (++f.index < f.size) return;
    if (f.kind == Frame::kTime && !finishTime(f)) return;
    stack_.pop_back();
    if (stack_.empty()) {
      done_ = true;
      return;
    }
  }
}

}  // namespace

Error EncodeTree(const Tree& root, const std::function<Error(std::string_view)>& sink, size_t chunk) {
  Encoder e(sink, chunk);
  e.tag(kSelfDescribeTag);
  e.array(3);
  e.array(kFieldCount);
  for (Field f : kWriteOrder) e.text(kFieldNames[f]);
  e.array(kTimeFieldCount);
  for (std::string_view name : kTimeFieldNames) e.text(name);

  // Folders whose `Next` is still to be written, below the current node.
  std::vector<const Tree*> parents;
  const Tree* n = &root;
  while (n != nullptr) {
    e.array(kFieldCount);
    e.bytes(n->Name);
    e.time(n->Modification);
    e.integer(n->Size < 0 ? kUnknownSize : n->Size);
    e.boolean(n->Recurse);
    e.boolean(n->ReadFolder);
    if (Error err = e.flushIfFull()) return err;
    if (n->SubTreesRoot) {
      parents.push_back(n);
      n = n->SubTreesRoot.get();
      continue;
    }
    e.null();
    const Tree* cur = n;
    n = nullptr;
    for (;;) {
      if (cur->Next) {
        n = cur->Next.get();
        break;
      }
      e.null();
      if (parents.empty()) break;
      cur = parents.back();
      parents.pop_back();
    }
  }
  return e.flush();
}

std::string EncodeTree(const Tree& root) {
  std::string out;
  (void)EncodeTree(root, [&](std::string_view piece) {
    out.append(piece);
    return Error();
  });
  return out;
}

Result<std::unique_ptr<Tree>> DecodeTree(std::string_view data) { return Decoder(data).run(); }

bool SaveTree(fs::FileSystem& files, std::mutex& saveTreeLock, const std::string& path, const Tree& root,
              const std::function<void()>& onSaved) {
  std::lock_guard<std::mutex> lock(saveTreeLock);
  const std::string tmp = path + ".tmp";
  auto file = files.NewWritableFile(tmp, 0600);
  if (!file) {
    log::Errorf("No se pudo guardar el estado del respaldo: %v", file.error());
    return false;
  }
  fs::WritableFile& out = **file;
  if (Error err = EncodeTree(root, [&](std::string_view piece) { return out.Append(piece); })) {
    if (Error closeErr = out.Close()) log::Errorf("No se pudo cerrar el estado del respaldo: %v", closeErr);
    log::Errorf("No se pudo guardar el estado del respaldo: %v", err);
    return false;
  }
  if (Error err = out.Sync()) {
    log::Errorf("No se pudo sincronizar el estado del respaldo: %v", err);
    (void)out.Close();
    return false;
  }
  if (Error err = out.Close()) {
    log::Errorf("No se pudo cerrar el estado del respaldo: %v", err);
    return false;
  }
  if (Error err = files.Remove(path)) log::Errorf("No se pudo eliminar el estado del respaldo antiguo: %v", err);
  if (Error err = files.Rename(tmp, path)) {
    log::Errorf("No se reemplazar el estado del respaldo antiguo por el nuevo: %v", err);
    return false;
  }
  if (onSaved) onSaved();
  return true;
}

Result<std::unique_ptr<Tree>> LoadTree(fs::FileSystem& files, const std::string& path) {
  auto data = files.ReadFile(path, kMaxTreeFileSize);
  if (!data) return Fail(data.error());
  return DecodeTree(*data);
}

}  // namespace ridover::singleclient
