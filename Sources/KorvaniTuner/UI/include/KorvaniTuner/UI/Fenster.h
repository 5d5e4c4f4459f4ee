// The two small ordinary windows opened from the panel's footer: the web
// pages' permissions (allowed and denied origins, each revocable) and the
// info window (name, version, acknowledgements, licences, privacy). Each is
// made on first use, brought forward while open, and forgotten when closed.
// Main thread only.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "KorvaniTuner/Controller/PelmarController.h"
#include "KorvaniTuner/UI/Stil.h"

namespace korvani::ui {

// One acknowledged component of "mitwirkende.txt" (name; what it is used for).
struct Mitwirkend {
  QString id;  // unique per reading
  QString name;
  std::optional<QString> wofuer;

  // The application bundle's list; empty when the file is missing or unreadable.
  [[nodiscard]] static std::vector<Mitwirkend> alle();
  // The list in a text: one entry per line, "#" comments and blank lines skipped.
  [[nodiscard]] static std::vector<Mitwirkend> lies(const QByteArray& utf8);
  [[nodiscard]] static std::optional<std::filesystem::path> datei();
};

class BerechtigungenFenster {
 public:
  explicit BerechtigungenFenster(PelmarController& controller) : c_(controller) {}
  ~BerechtigungenFenster();
  BerechtigungenFenster(const BerechtigungenFenster&) = delete;
  BerechtigungenFenster& operator=(const BerechtigungenFenster&) = delete;

  void zeigen();
  // The open window, or nullptr.
  [[nodiscard]] QWidget* fenster() const { return fenster_.data(); }
  // Content height for `n` decisions: n × 52 + 92 within 150 … 460.
  [[nodiscard]] static int hoeheFuer(std::size_t n);

  Erscheinung erscheinung = systemErscheinung();

 private:
  PelmarController& c_;
  QPointer<QWidget> fenster_;
};

class InfoFenster {
 public:
  InfoFenster() = default;
  ~InfoFenster();
  InfoFenster(const InfoFenster&) = delete;
  InfoFenster& operator=(const InfoFenster&) = delete;

  void zeigen();
  [[nodiscard]] QWidget* fenster() const { return fenster_.data(); }
  // "0.1.0 (build)" with "?" for what is unknown.
  [[nodiscard]] static QString version();

  Erscheinung erscheinung = systemErscheinung();

 private:
  QPointer<QWidget> fenster_;
};

}  // namespace korvani::ui
