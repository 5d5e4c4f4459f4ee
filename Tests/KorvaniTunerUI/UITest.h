// What every panel test needs: one QApplication on the offscreen platform
// and the text bundles of the source tree (English), so texts are real.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <type_traits>

#include "PelmarCore/Textbuendel.h"

namespace korvani::ui::uitest {

// The source tree's text bundles, so the tests see the real texts.
inline const std::filesystem::path kResources = std::filesystem::path(KORVANI_SOURCE_DIR) / "resources";

inline void qtStart() {
  // Kept to the end of the process: destroying it among the static
  // destructors crashes inside Qt.
  static QApplication* app = nullptr;
  if (app) return;
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "korvani-ui-test";
  static char* argv[] = {name, nullptr};
  app = new QApplication(argc, argv);
  const std::vector<std::string> sprache{"en"};
  setzeAppBuendel(std::make_shared<const Textbuendel>(kResources / std::string(kAppBuendelName), sprache));
  setzeKernBuendel(std::make_shared<const Textbuendel>(kResources / std::string(kKernBuendelName), sprache));
}

// One application of type App for the whole test program, made before the
// first test and destroyed after the last, for tests that need no widgets; a
// graphical one runs on the offscreen platform unless the environment names one.
template <class App>
class QtUmgebung : public ::testing::Environment {
 public:
  explicit QtUmgebung(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    if constexpr (std::is_base_of_v<QGuiApplication, App>)
      if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    argv_[0] = name_.data();
    app_ = std::make_unique<App>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  std::string name_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  std::unique_ptr<App> app_;  // keeps references to argc_ and argv_
};

}  // namespace korvani::ui::uitest

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
