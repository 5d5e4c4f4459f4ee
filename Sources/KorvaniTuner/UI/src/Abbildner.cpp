#include "KorvaniTuner/UI/Abbildner.h"

#include <QBuffer>
#include <QEventLoop>
#include <QImage>
#include <QLayout>
#include <QPainter>
#include <QTimer>
#include <QWidget>
#include <cmath>

#include "KorvaniTuner/UI/PopoverView.h"

namespace korvani::ui {

std::optional<QByteArray> Abbildner::png(QWidget& ansicht, Erscheinung erscheinung, double skala) {
  // The panel keeps its appearance itself (its colours come from it).
  if (auto* panel = qobject_cast<PopoverView*>(&ansicht))
    panel->setErscheinung(erscheinung);
  else
    setzeErscheinung(&ansicht, erscheinung);
  ansicht.setAttribute(Qt::WA_DontShowOnScreen);
  ansicht.ensurePolished();
  if (QLayout* l = ansicht.layout()) l->activate();
  // A width the caller fixed holds; otherwise the widget's own preference.
  const int w = ansicht.maximumWidth() < QWIDGETSIZE_MAX ? ansicht.maximumWidth() : ansicht.sizeHint().width();
  const int h = ansicht.hasHeightForWidth() ? ansicht.heightForWidth(w) : ansicht.sizeHint().height();
  if (w <= 0 || h <= 0) return std::nullopt;

  ansicht.resize(w, h);
  ansicht.show();
  if (QLayout* l = ansicht.layout()) l->activate();
  // Let queued updates (the panel reads its controller after a change) land.
  QEventLoop schleife;
  QTimer::singleShot(200, &schleife, &QEventLoop::quit);
  schleife.exec();
  if (QLayout* l = ansicht.layout()) l->activate();

  QImage bild(static_cast<int>(std::lround(w * skala)), static_cast<int>(std::lround(h * skala)),
              QImage::Format_ARGB32);
  bild.setDevicePixelRatio(skala);
  bild.fill(Qt::transparent);
  ansicht.render(&bild);
  ansicht.hide();

  QByteArray bytes;
  QBuffer puffer(&bytes);
  if (!puffer.open(QIODevice::WriteOnly) || !bild.save(&puffer, "PNG")) return std::nullopt;
  return bytes;
}

}  // namespace korvani::ui
