#include "KorvaniTuner/UI/Vorschau.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <cstdio>
#include <filesystem>
#include <memory>

#include "KorvaniTuner/UI/Abbildner.h"
#include "KorvaniTuner/UI/PopoverView.h"
#include "KorvaniTuner/UI/Vorschauwelt.h"
#include "PelmarCore/Stimmungsbefehl.h"

namespace korvani::ui {
namespace {

// A QApplication for the preview when the program has none yet: always on
// the offscreen platform, so no display is needed.
class EigeneAnwendung {
 public:
  EigeneAnwendung() {
    if (QCoreApplication::instance() != nullptr) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }

 private:
  static inline int argc_ = 1;
  static inline char name_[] = "korvani-tuner";
  static inline char* argv_[] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

void stderrZeile(const QString& text) {
  const QByteArray b = text.toLocal8Bit();
  std::fprintf(stderr, "%s\n", b.constData());
}

// Writes the file (plainly, as the preview's output is not the user's data)
// and reports it; false with the reason on standard error.
bool schreibeDatei(const QString& pfad, const QByteArray& bytes) {
  QFile f(pfad);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() || !f.flush()) {
    stderrZeile(f.errorString());
    return false;
  }
  f.close();
  const QByteArray p = pfad.toLocal8Bit();
  std::printf("%s  (%lld kB)\n", p.constData(), static_cast<long long>(bytes.size() / 1024));
  std::fflush(stdout);
  return true;
}

}  // namespace

std::optional<QString> vorschauPfad(const QStringList& args, const QString& modus) {
  const qsizetype i = args.indexOf(modus);
  if (i < 0 || i + 1 >= args.size()) return std::nullopt;
  return args[i + 1];
}

int kartenvorschau(const QStringList& args) {
  const auto pfad = vorschauPfad(args, QStringLiteral("--kartenvorschau"));
  if (!pfad) return 2;
  const auto vertreten = vorschauPfad(args, QStringLiteral("--vertreten"));
  EigeneAnwendung anwendung;

  // Nothing of this run is stored; the consent store lives in a folder of its own.
  const std::filesystem::path ordner = std::filesystem::temp_directory_path() / "korvani-kartenvorschau";
  std::error_code ec;
  std::filesystem::create_directories(ordner, ec);
  PelmarController::nurLesen = true;

  Vorschauwelt::Optionen o;
  o.consent = std::make_shared<OriginConsent>(ordner / "consent.json", OriginConsent::fragepauseSekunden,
                                              [] { return std::chrono::system_clock::now(); });
  Vorschauwelt welt(std::move(o));
  PelmarController& c = *welt.controller;
  c.setEnabled(false);
  c.setMode(PelmarController::Mode::preset);
  c.setSelectedPresetID("432");
  c.setEngine(pelmar::EngineKind::highQuality);
  c.setAutomatic(true);
  c.setStatusServerEnabled(true);
  c.setFernsteuerungEnabled(false);
  c.vorschauFest = true;
  if (vertreten) {
    Stimmungsbefehl b;
    b.an = false;
    b.vertreten = vertreten->toStdString();
    (void)c.fuehreAus(b);
  }

  int fehler = 0;
  for (const auto& [erscheinung, endung] :
       {std::pair{Erscheinung::hell, QStringLiteral("-hell")}, std::pair{Erscheinung::dunkel, QStringLiteral("-dunkel")}}) {
    QString ziel = *pfad;
    ziel.replace(QStringLiteral(".png"), endung + QStringLiteral(".png"));
    PopoverView karte(c);
    karte.setFixedWidth(340);
    karte.setErscheinung(erscheinung);
    const auto png = Abbildner::png(karte, erscheinung, 2.0);
    if (!png) {
      std::fputs("Konnte die Karte nicht zeichnen\n", stderr);
      ++fehler;
      continue;
    }
    if (!schreibeDatei(ziel, *png)) ++fehler;
  }
  return fehler;
}

}  // namespace korvani::ui
