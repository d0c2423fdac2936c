#pragma once
// The folder cursor of a walk and the lexical path rules the backup engine
// composes paths with.
//
// Paths are built by appending "/" and names to a repository path that may be a
// Windows path (`C:\Data`), so only "/" separates elements here: a backslash is
// an ordinary character and the part before the first "/" is carried along
// untouched. Nothing here touches the file system.
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace ridover::fakedir {

// Lexical clean with "/" as the only separator: runs of "/" become one, "."
// elements go, ".." removes the element before it (at the root it is dropped,
// at the front of a relative path it stays), no trailing "/" except a lone "/",
// and an empty result is ".".
std::string Clean(std::string_view path);

// The non-empty parts joined with "/" and cleaned; only empty parts give "".
std::string Join(std::span<const std::string_view> parts);
inline std::string Join(std::initializer_list<std::string_view> parts) {
  return Join(std::span<const std::string_view>(parts.begin(), parts.size()));
}

// Everything up to the last "/", cleaned: "a/b" gives "a", "/a" gives "/", and a
// value without "/" gives ".".
std::string Parent(std::string_view path);

// The cursor over the folder being walked.
class Path {
 public:
  Path() = default;
  explicit Path(std::string val) : val(std::move(val)) {}

  // Into the child `name`: the cursor becomes the join of itself and `name`.
  void Down(std::string_view name) { val = Join({val, name}); }
  // Back to the parent.
  void Up() { val = Parent(val); }
  const std::string& Val() const { return val; }
  void Chdir(std::string s) { val = std::move(s); }

 private:
  std::string val;
};

}  // namespace ridover::fakedir
