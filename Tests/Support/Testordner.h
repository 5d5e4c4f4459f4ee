// Folders and files of a test's own: a fresh folder removed at the end, a path
// named after the running test, and whole files read and written.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace korvani::testhilfe {

// A fresh folder under the system's temporary folder ("<praefix>-XXXXXX"),
// removed with everything in it at the end; an empty path if none could be made.
class Tempordner {
 public:
  explicit Tempordner(const std::string& praefix = "korvani-test") {
    std::string vorlage = (std::filesystem::temp_directory_path() / (praefix + "-XXXXXX")).string();
    if (::mkdtemp(vorlage.data()) != nullptr) pfad_ = vorlage;
  }
  ~Tempordner() {
    std::error_code ec;
    if (!pfad_.empty()) std::filesystem::remove_all(pfad_, ec);
  }
  Tempordner(const Tempordner&) = delete;
  Tempordner& operator=(const Tempordner&) = delete;
  [[nodiscard]] const std::filesystem::path& pfad() const noexcept { return pfad_; }

  // Writes `inhalt` to `relativ` below the folder, with the folders on the way.
  void schreibe(const std::filesystem::path& relativ, const std::string& inhalt) const {
    std::filesystem::create_directories((pfad_ / relativ).parent_path());
    std::ofstream(pfad_ / relativ, std::ios::binary) << inhalt;
  }

 private:
  std::filesystem::path pfad_;
};

// A path under the system's temporary folder named after the process and the
// running test, with nothing there yet: for tests that make the folder
// themselves or look at what was made.
inline std::filesystem::path testpfad(const std::string& praefix) {
  const std::filesystem::path p = std::filesystem::temp_directory_path() /
                                  (praefix + "-" + std::to_string(::getpid()) + "-" +
                                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(p);
  return p;
}

// The whole file; empty when it cannot be read.
inline std::string liesGanz(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace korvani::testhilfe
