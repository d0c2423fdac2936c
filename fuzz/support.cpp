/*
 * Gives fuzz targets a scratch directory named after the process id, under /dev/shm when it exists
 * and the temp directory otherwise. It also writes named files there and reports a failed write
 * through Broken.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz/fuzz_target.hpp"

namespace ridover::fuzz {

const std::string& ScratchDir() {
  // The lambda runs on the first call only, so every later call returns the same directory.
  static const std::string dir = [] {
    namespace stdfs = std::filesystem;
    const stdfs::path base = stdfs::exists("/dev/shm") ? stdfs::path("/dev/shm") : stdfs::temp_directory_path();
    const stdfs::path d = base / ("ridover-fuzz-" + std::to_string(::getpid()));
    stdfs::create_directories(d);
    return d.string();
  }();
  return dir;
}

std::string WriteScratchFile(const std::string& name, std::string_view bytes) {
  const std::string path = ScratchDir() + "/" + name;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) Broken("cannot write the scratch file", path);
  return path;
}

}  // namespace ridover::fuzz
