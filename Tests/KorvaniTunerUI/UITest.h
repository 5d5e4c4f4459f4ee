// What every panel test needs: one QApplication on the offscreen platform
// and the text bundles of the source tree (English), so texts are real.
#pragma once

#include <QApplication>
#include <filesystem>
#include <memory>
#include <ostream>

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

}  // namespace korvani::ui::uitest

// Readable failure messages.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
