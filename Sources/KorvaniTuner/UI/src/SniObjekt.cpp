/*
 * Offers the tray item on D-Bus. SniObjekt holds the state; its setters store a value and then
 * signal the change, and SniAdapter turns that into the bus signals and answers property reads
 * straight from the object. Calls from the tray take the opposite way and leave SniObjekt as
 * aktiviert or menuGewuenscht.
 */
#include "SniObjekt.h"

#include <QDBusMetaType>
#include <QImage>
#include <QtEndian>

#include <algorithm>

#include "DbusTypen.h"

// The order of the fields is the wire format, (iiay), and the reading operator has to follow it
// exactly.
QDBusArgument& operator<<(QDBusArgument& arg, const korvani::ui::SniBild& bild) {
  arg.beginStructure();
  arg << bild.breite << bild.hoehe << bild.pixel;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, korvani::ui::SniBild& bild) {
  arg.beginStructure();
  arg >> bild.breite >> bild.hoehe >> bild.pixel;
  arg.endStructure();
  return arg;
}

// Travels as (sa(iiay)ss), so the image list relies on the SniBild operators above.
QDBusArgument& operator<<(QDBusArgument& arg, const korvani::ui::SniTooltip& tip) {
  arg.beginStructure();
  arg << tip.symbolname << tip.bilder << tip.titel << tip.text;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, korvani::ui::SniTooltip& tip) {
  arg.beginStructure();
  arg >> tip.symbolname >> tip.bilder >> tip.titel >> tip.text;
  arg.endStructure();
  return arg;
}

namespace korvani::ui {

void registriereSniTypen() { registriereDbusTypenEinmal<SniBild, SniBilder, SniTooltip>(); }

SniBilder sniBilder(const QIcon& symbol) {
  SniBilder bilder;
  auto groessen = symbol.availableSizes();
  std::sort(groessen.begin(), groessen.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
  for (const QSize g : groessen) {
    // The pixmap may differ from the requested size, so width, height and buffer are taken from
    // the converted image. A 22 by 22 image needs 22 * 22 * 4 = 1936 bytes.
    const QImage b = symbol.pixmap(g).toImage().convertToFormat(QImage::Format_ARGB32);
    SniBild s{b.width(), b.height(), QByteArray(b.width() * b.height() * 4, Qt::Uninitialized)};
    auto* ziel = reinterpret_cast<quint32*>(s.pixel.data());
    for (int y = 0; y < b.height(); ++y) {
      const auto* zeile = reinterpret_cast<const quint32*>(b.constScanLine(y));
      // Puts alpha first on any host: the pixel 0x80FF0000 becomes the bytes 80 FF 00 00.
      for (int x = 0; x < b.width(); ++x) *ziel++ = qToBigEndian(zeile[x]);
    }
    bilder.append(std::move(s));
  }
  return bilder;
}

SniObjekt::SniObjekt(QObject* parent) : QObject(parent) {
  registriereSniTypen();
  new SniAdapter(this);  // owned by this object, exported with it
}

void SniObjekt::setzeSymbol(const QIcon& symbol) {
  bilder = sniBilder(symbol);
  emit neuesSymbol();
}

void SniObjekt::setzeTitel(const QString& titel) {
  if (titel == beschriftung) return;
  // Stored before the signal goes out, because a host may answer it by reading the property again.
  beschriftung = titel;
  // The second argument must stay the same text as XAyatanaLabelGuide() returns.
  emit neueBeschriftung(beschriftung, QStringLiteral(" 432 ?"));
  emit neuerTooltip();  // the tooltip repeats the label
}

void SniObjekt::setzeTooltip(const QString& text) {
  if (text == tooltip) return;
  tooltip = text;
  emit neuerTooltip();
}

void SniObjekt::setzeAufmerksamkeit(bool an) {
  if (an == aufmerksamkeit) return;
  aufmerksamkeit = an;
  emit neuerStatus(an ? QStringLiteral("NeedsAttention") : QStringLiteral("Active"));
}

SniAdapter::SniAdapter(SniObjekt* objekt) : QDBusAbstractAdaptor(objekt), objekt_(objekt) {
  // The signals are connected by hand below, since their names differ between object and adaptor.
  setAutoRelaySignals(false);
  connect(objekt, &SniObjekt::neuesSymbol, this, [this] {
    // Both pixmap properties return the same images, so both have changed.
    emit NewIcon();
    emit NewAttentionIcon();
  });
  connect(objekt, &SniObjekt::neuerTooltip, this, &SniAdapter::NewToolTip);
  connect(objekt, &SniObjekt::neuerStatus, this, &SniAdapter::NewStatus);
  connect(objekt, &SniObjekt::neueBeschriftung, this, &SniAdapter::XAyatanaNewLabel);
}

QString SniAdapter::Status() const {
  return objekt_->aufmerksamkeit ? QStringLiteral("NeedsAttention") : QStringLiteral("Active");
}

SniTooltip SniAdapter::ToolTip() const {
  // Trays without labels show the tuning here: the title is the item's
  // tooltip, the text the label.
  return SniTooltip{QString(), {}, objekt_->tooltip, objekt_->beschriftung.trimmed()};
}

void SniAdapter::ContextMenu(int x, int y) { emit objekt_->menuGewuenscht(QPoint(x, y)); }
void SniAdapter::Activate(int x, int y) { emit objekt_->aktiviert(QPoint(x, y)); }
// A middle click opens the panel like a left click.
void SniAdapter::SecondaryActivate(int x, int y) { emit objekt_->aktiviert(QPoint(x, y)); }
void SniAdapter::Scroll(int, const QString&) {}

}  // namespace korvani::ui
