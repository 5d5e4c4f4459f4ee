/*
 * Renders two kinds of preview to PNG files: the panel's card in light and dark, and a legend of
 * the tray symbol in its tones and states. Both entry points take the target path from the
 * arguments, make sure a QApplication exists, produce the image as bytes in memory and leave the
 * writing to schreibeDatei. The card shows a real PopoverView over a Vorschauwelt whose controller
 * is first put into a fixed state, while the legend is painted directly from the data of
 * Leistenlegende. The results serve as exit statuses: 0 for success, 2 when the path is missing.
 */
#include "KorvaniTuner/UI/Vorschau.h"

#include <QApplication>
#include <QDir>
#include <QBuffer>
#include <QFile>
#include <QFontDatabase>
#include <QImage>
#include <QPainter>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <memory>

#ifndef KORVANI_VERSION
// Has to be a string literal, as QStringLiteral takes it in for the legend's title.
#define KORVANI_VERSION ""
#endif
#define KORVANI_VERSION_LEGENDE KORVANI_VERSION

#include "KorvaniTuner/UI/Abbildner.h"
#include "KorvaniTuner/UI/PopoverView.h"
#include "KorvaniTuner/UI/Vorschauwelt.h"
#include "KorvaniTuner/UI/Leistenlegende.h"
#include "PelmarCore/Stimmungsbefehl.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani::ui {
namespace {

// A QApplication for the preview when the program has none yet: always on
// the offscreen platform, so no display is needed.
class EigeneAnwendung {
 public:
  // The variable must be set before the QApplication is constructed, as Qt chooses its platform
  // there. An application that already exists is used as it is, and app_ stays empty, so this
  // object does not end it.
  EigeneAnwendung() {
    if (QCoreApplication::instance() != nullptr) return;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }

 private:
  // QApplication keeps referring to argc and argv for its whole life, so they are static rather
  // than locals of the constructor.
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
  // QFile buffers its writes, so a full disk may show only at the flush; that is why it is checked
  // along with the byte count.
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() || !f.flush()) {
    stderrZeile(f.errorString());
    return false;
  }
  f.close();
  const QByteArray p = pfad.toLocal8Bit();
  // Whole kilobytes, rounded down: 2047 bytes are reported as 1 kB.
  std::printf("%s  (%lld kB)\n", p.constData(), static_cast<long long>(bytes.size() / 1024));
  std::fflush(stdout);
  return true;
}

}  // namespace

// Returns the argument after the first occurrence of the mode: "prog --kartenvorschau k.png" finds
// index 1 and gives "k.png". None if the mode is absent or the last argument.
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
  // With the error code a failure does not throw, and the run goes on.
  std::error_code ec;
  std::filesystem::create_directories(ordner, ec);
  // A static switch, set before the world below makes its controller, so that it already holds
  // during construction.
  PelmarController::nurLesen = true;

  Vorschauwelt::Optionen o;
  o.consent = std::make_shared<OriginConsent>(ordner / "consent.json", OriginConsent::fragepauseSekunden,
                                              [] { return std::chrono::system_clock::now(); });
  Vorschauwelt welt(std::move(o));
  PelmarController& c = *welt.controller;
  // Each setting is given explicitly, so the picture does not depend on the controller's defaults.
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

  // Counts the pictures that failed, 0 to 2, and becomes the exit status; a failure in one
  // appearance does not stop the other.
  int fehler = 0;
  for (const auto& [erscheinung, endung] :
       {std::pair{Erscheinung::hell, QStringLiteral("-hell")}, std::pair{Erscheinung::dunkel, QStringLiteral("-dunkel")}}) {
    QString ziel = *pfad;
    // "karte.png" becomes "karte-hell.png" and "karte-dunkel.png".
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

namespace {

// Text at a point given from the canvas's lower left (the point is the
// lower left of the text's line, as the legend's coordinates are given).
void text(QPainter& p, double x, double yVonUnten, double hoehe, const QString& t, const QFont& f, const QColor& c) {
  p.setFont(f);
  p.setPen(c);
  const QFontMetricsF m(f);
  // Qt counts y downwards and places text by its baseline, so the height is flipped and the
  // descent taken off. With height 500, y 44 and descent 3 the baseline lies at 453.
  p.drawText(QPointF(x, hoehe - yVonUnten - m.descent()), t);
}

QFont legendenSchrift(double px, QFont::Weight gewicht = QFont::Normal, bool ziffern = false) {
  QFont f = ziffern ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  // Pixel sizes are whole numbers, and lround rounds halves up here: the captions' 10.5 becomes
  // 11.
  f.setPixelSize(static_cast<int>(std::lround(px)));
  f.setWeight(gewicht);
  return f;
}

// The legend's title, explanations and footnotes around the bars.
void zeichneLegendentexte(QPainter& p, double hoehe, const QColor& grau) {
  const QString version = QStringLiteral(KORVANI_VERSION_LEGENDE);
  text(p, 28, 460, hoehe, QStringLiteral("KORVANI Dedid ") + version + QStringLiteral(" · Systemleiste"),
       legendenSchrift(17, QFont::Bold), Qt::black);
  text(p, 28, 438, hoehe,
       QStringLiteral("Farbton sagt die Stimmung · Form sagt den Zustand · Helligkeit folgt der Leiste"),
       legendenSchrift(12), grau);
  text(p, 28, 400, hoehe, QStringLiteral("Die elf Stimmungen — die Farbe steigt mit der Frequenz"),
       legendenSchrift(13, QFont::Bold), Qt::black);
  text(p, 28, 242, hoehe, QStringLiteral("Derselbe Ton, vier Zustände"), legendenSchrift(13, QFont::Bold), Qt::black);
  text(p, 28, 44, hoehe,
       QStringLiteral("Drei Leisten je Reihe: hell · beige (durchscheinend über hellem Bild) · dunkel. "
                      "Jede Farbe erreicht auf jeder mindestens 4,5 : 1."),
       legendenSchrift(11), grau);
  text(p, 28, 26, hoehe,
       QStringLiteral("Rot und Orange sind aus der Stimmungsleiter ausgespart — Rot gehört dem Fehler, Gold der 432."),
       legendenSchrift(11), grau);
}

// A row of columns for the presets, then one for each state of the same tone.
void zeichneSaeulen(QPainter& p, double hoehe, const QColor& grau,
                    const std::vector<Leistenlegende::Stimmung>& stimmungen) {
  const QFont beschriftung = legendenSchrift(12, QFont::Medium, true);
  // One column of three bars: the icon 10 from the left edge, the label at 33.
  auto saeule = [&](double x, double obenQt, Leistenlegende::Zustand zustand, std::optional<double> zielHz,
                    const QString& label) {
    // Counted downwards from the top edge, unlike the y of text(). The callers convert: hoehe -
    // 400 + 14 is 14 below the lower edge of the heading placed at 400.
    double y = obenQt;
    for (const Leistenlegende::Leiste& l : Leistenlegende::leisten()) {
      const QRectF balken(x, y, Leistenlegende::balkenBreite, Leistenlegende::balkenHoehe);
      p.fillRect(balken, l.farbe);
      const QRectF symbol(x + 10, y + (Leistenlegende::balkenHoehe - 18) / 2, 18, 18);
      Leistenlegende::zeichneSymbol(p, symbol, zustand, zielHz, l);
      if (!label.isEmpty()) {
        p.setFont(beschriftung);
        p.setPen(l.dunkel ? QColor::fromRgbF(0.92f, 0.92f, 0.92f) : QColor(Qt::black));
        p.drawText(QRectF(x + 33, y, Leistenlegende::balkenBreite - 33, Leistenlegende::balkenHoehe),
                   Qt::AlignLeft | Qt::AlignVCenter, label);
      }
      y += Leistenlegende::balkenHoehe + 4;
    }
    // Lies 4 below the last bar, as the gap is added after each one; a caption at 12 more
    // therefore has its baseline 16 below that bar.
    return y;
  };
  // Columns start every 96 units: 28, 124, 220 and so on.
  for (std::size_t i = 0; i < stimmungen.size(); ++i)
    saeule(28 + 96.0 * static_cast<double>(i), hoehe - 400 + 14, Leistenlegende::Zustand::sicher,
           stimmungen[i].zielHz, QString::fromStdString(stimmungen[i].id));
  const auto zustaende = Leistenlegende::zustaende();
  for (std::size_t i = 0; i < zustaende.size(); ++i) {
    const double x = 28 + 150.0 * static_cast<double>(i);
    // Every column here gets the same 432 Hz, so that only the state changes the symbol.
    const double unten = saeule(x, hoehe - 242 + 14, zustaende[i].zustand, 432.0, zustaende[i].label);
    p.setFont(legendenSchrift(10.5));
    p.setPen(grau);
    p.drawText(QPointF(x, unten + 12), zustaende[i].beschriftung);
  }
}

}  // namespace

int leistenvorschau(const QStringList& args) {
  const auto pfad = vorschauPfad(args, QStringLiteral("--leistenvorschau"));
  if (!pfad) return 2;
  EigeneAnwendung anwendung;
  // Checked before anything is drawn, so without the symbol no file is written.
  if (!Leistenlegende::symbolVorhanden()) {
    std::fputs("Symbol fehlt\n", stderr);
    return 1;
  }

  const auto stimmungen = Leistenlegende::stimmungen();
  const double breite = Leistenlegende::breiteFuer(stimmungen.size());
  const double hoehe = Leistenlegende::hoehe;
  QImage bild(static_cast<int>(breite * 2), static_cast<int>(hoehe * 2), QImage::Format_ARGB32);
  // The image has twice the logical size in each direction. With this ratio the painter still uses
  // logical units: a width of 1000 fills 2000 pixels.
  bild.setDevicePixelRatio(2.0);
  bild.fill(Qt::white);
  {
    // The inner block ends the painter before the image is encoded.
    QPainter p(&bild);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QColor grau = QColor::fromRgbF(0.45f, 0.45f, 0.45f);
    zeichneLegendentexte(p, hoehe, grau);
    zeichneSaeulen(p, hoehe, grau, stimmungen);
  }

  QByteArray bytes;
  QBuffer puffer(&bytes);
  // Encoding goes to memory first, so a failure here leaves an existing target file untouched;
  // only schreibeDatei truncates it.
  if (!puffer.open(QIODevice::WriteOnly) || !bild.save(&puffer, "PNG")) return 1;
  return schreibeDatei(*pfad, bytes) ? 0 : 1;
}

}  // namespace korvani::ui
