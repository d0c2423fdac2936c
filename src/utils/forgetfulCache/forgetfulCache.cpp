#include "utils/forgetfulCache/forgetfulCache.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/format.hpp"

namespace ridover::forgetfulCache {
namespace {

constexpr size_t kReadBuffer = 256 * 1024;  // must exceed kMaxLineLength + 2
constexpr size_t kWriteBuffer = 1024 * 1024;
// The key text reserved up front from the file's size (beyond it, it grows).
constexpr uint64_t kMaxReserve = 256ull * 1024 * 1024;

// The first 8 bytes of a key as a big-endian number (zero-filled), which
// orders keys as byte-wise comparison does wherever the prefixes differ.
uint64_t prefixOf(std::string_view k) {
  uint64_t p = 0;
  for (size_t i = 0; i < 8; ++i) p = (p << 8) | (i < k.size() ? static_cast<uint8_t>(k[i]) : 0);
  return p;
}

struct sortEntry {
  uint64_t prefix;
  std::string_view key;
};

// Splits a file into lines ending at "\n" (a "\r" just before it dropped; the
// last line needs no line end). A returned line stays valid until the next
// call.
class lineReader {
 public:
  enum Status { kLine, kEnd, kError };

  lineReader(fs::File& file, const std::string& path) : file_(file), path_(path), buf_(kReadBuffer) {}

  Status Next(std::string_view& line, Error& err) {
    for (;;) {
      char* start = buf_.data() + begin_;
      size_t avail = end_ - begin_;
      if (const void* nl = std::memchr(start, '\n', avail)) {
        size_t n = static_cast<const char*>(nl) - start;
        begin_ += n + 1;
        if (n > 0 && start[n - 1] == '\r') --n;
        return yield(start, n, line, err);
      }
      // No line end in kMaxLineLength + 2 bytes: even with a "\r\n" next the
      // line is too long, and waiting for its end would only grow the buffer.
      if (avail > kMaxLineLength + 1) return tooLong(err);
      if (eof_) {
        if (avail == 0) return kEnd;
        begin_ = end_;
        return yield(start, avail, line, err);
      }
      if (begin_ > 0) {
        std::memmove(buf_.data(), start, avail);
        begin_ = 0;
        end_ = avail;
      }
      auto r = file_.Read(std::span<char>(buf_.data() + end_, buf_.size() - end_));
      if (!r) {
        err = NewError("read %s: %v", path_, r.error());
        return kError;
      }
      if (*r == 0) eof_ = true;
      end_ += *r;
    }
  }

 private:
  Status yield(const char* p, size_t n, std::string_view& line, Error& err) {
    if (n > kMaxLineLength) return tooLong(err);
    line = std::string_view(p, n);
    return kLine;
  }
  Status tooLong(Error& err) {
    err = NewError("read %s: line longer than %d bytes", path_, kMaxLineLength);
    return kError;
  }

  fs::File& file_;
  const std::string& path_;
  std::vector<char> buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Buffers small writes into large ones; the first failure sticks.
class bufferedWriter {
 public:
  explicit bufferedWriter(fs::WritableFile& out) : out_(out) { buf_.reserve(kWriteBuffer); }

  Error Put(std::string_view s) {
    if (buf_.size() + s.size() > kWriteBuffer) {
      if (Error err = Flush()) return err;
      if (s.size() > kWriteBuffer) return writeAll(s);
    }
    buf_.append(s);
    return {};
  }

  Error Flush() {
    Error err = writeAll(buf_);
    buf_.clear();
    return err;
  }

 private:
  Error writeAll(std::string_view s) { return s.empty() ? Error() : out_.Append(s); }

  fs::WritableFile& out_;
  std::string buf_;
};

}  // namespace

void BasicFCache::Add(std::string_view key) {
  if (len_ >= capacity_) return;
  ++len_;
  if (!newElements_.contains(key)) newElements_.emplace(key);
}

void BasicFCache::Clear() {
  len_ = 0;
  // Swapped out rather than cleared, so that an idle cache gives its memory
  // back between scans.
  std::string().swap(oldText_);
  std::vector<uint64_t>().swap(oldEnds_);
  decltype(newElements_)().swap(newElements_);
}

bool BasicFCache::Get(std::string_view key) const {
  // An empty set is skipped without hashing the key.
  if (!newElements_.empty() && newElements_.contains(key)) return true;
  size_t lo = 0, hi = oldCount();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const int c = oldKey(mid).compare(key);
    if (c == 0) return true;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return false;
}

Error BasicFCache::Load(const std::string& path) {
  Clear();
  auto file = files_->Open(path);
  if (!file) return NewError("open %s: %v", path, file.error());

  lineReader reader(*file, path);
  std::string_view line;
  Error err;
  switch (reader.Next(line, err)) {
    case lineReader::kEnd: return {};
    case lineReader::kError: return err;
    case lineReader::kLine: break;
  }
  uint64_t count = 0;
  const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), count);
  if (ec == std::errc::result_out_of_range) return NewError("%s: key count %q out of range", path, line);
  if (ec != std::errc() || ptr != line.data() + line.size() || line.empty()) {
    return NewError("%s: key count %q is not a number", path, line);
  }
  const uint64_t limit = std::min(count, capacity_);

  // Sized from the file so that a full cache loads without regrowing (and
  // briefly doubling) its key text; a count that lies cannot reserve more than
  // the file could hold.
  if (auto st = file->Stat(); st && st->Size > 0) {
    const auto size = static_cast<uint64_t>(st->Size);
    oldEnds_.reserve(std::min(limit, size / 2));
    oldText_.reserve(std::min(size, kMaxReserve));
  }
  while (oldCount() < limit) {
    switch (reader.Next(line, err)) {
      case lineReader::kEnd: return {};
      case lineReader::kError: return err;
      case lineReader::kLine: break;
    }
    oldText_.append(line);
    oldEnds_.push_back(oldText_.size());
    ++len_;
  }
  return {};
}

Error BasicFCache::Store(const std::string& path) const {
  // Sorted by an inline 8-byte prefix first, so that comparing two keys
  // rarely has to visit their text scattered over the heap.
  std::vector<sortEntry> fresh;
  fresh.reserve(newElements_.size());
  for (const std::string& k : newElements_) fresh.push_back({prefixOf(k), k});
  std::sort(fresh.begin(), fresh.end(), [](const sortEntry& a, const sortEntry& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.key < b.key;
  });

  auto file = files_->NewWritableFile(path, 0666);
  if (!file) return file.error();
  bufferedWriter out(**file);

  if (Error err = out.Put(Format("%d\n", std::min(len_, capacity_)))) return err;
  uint64_t written = 0;
  size_t o = 0, n = 0;
  const size_t oldN = oldCount();
  auto put = [&](std::string_view key) -> Error {
    ++written;
    if (Error err = out.Put(key)) return err;
    return out.Put("\n");
  };
  while (written < capacity_ && o < oldN && n < fresh.size()) {
    const std::string_view oldK = oldKey(o);
    const std::string_view newK = fresh[n].key;
    Error err = oldK < newK ? (++o, put(oldK)) : (++n, put(newK));
    if (err) return err;
  }
  while (written < capacity_ && o < oldN) {
    if (Error err = put(oldKey(o++))) return err;
  }
  while (written < capacity_ && n < fresh.size()) {
    if (Error err = put(fresh[n++].key)) return err;
  }
  if (Error err = out.Flush()) return err;
  if (Error err = (*file)->Sync()) return err;
  return (*file)->Close();
}

}  // namespace ridover::forgetfulCache
