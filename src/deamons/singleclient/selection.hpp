#pragma once
// Measuring what a selection selects, and the composed form of file names.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "data/exclusions/exclusion.hpp"
#include "data/greylist/greylist.hpp"
#include "utils/fakedir/path.hpp"
#include "utils/fs/filesystem.hpp"

namespace ridover::singleclient {

using exclusions::ComposedName;

// The bytes of every selected, non-excluded file below the folder `name` at
// `cursor`, with `sel` its selection node (null: wholly selected). Symbolic
// links are skipped. `excluded` answers for a file name.
int64_t getSize(fs::FileSystem& files, const std::string& name, const greylist::GreyList* sel, fakedir::Path& cursor,
                const std::function<bool(std::string_view)>& excluded);

}  // namespace ridover::singleclient
