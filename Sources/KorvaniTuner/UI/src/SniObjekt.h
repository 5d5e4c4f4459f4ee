// The StatusNotifierItem object on the session bus: its properties, methods
// and change signals. Trayeintrag owns it and registers it with the watcher.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QString>

namespace korvani::ui {

// One icon size: width, height, ARGB32 pixels in network byte order.
struct SniBild {
  int breite = 0;
  int hoehe = 0;
  QByteArray pixel;
};
using SniBilder = QList<SniBild>;

struct SniTooltip {
  QString symbolname;
  SniBilder bilder;
  QString titel;
  QString text;
};

// The icon in every size it has, as the protocol carries it.
[[nodiscard]] SniBilder sniBilder(const QIcon& symbol);

class SniObjekt : public QObject {
  Q_OBJECT
 public:
  explicit SniObjekt(QObject* parent = nullptr);

  void setzeSymbol(const QIcon& symbol);
  void setzeTitel(const QString& titel);  // shown as the label beside the icon
  void setzeTooltip(const QString& tooltip);
  void setzeAufmerksamkeit(bool an);

  // Exported properties.
  SniBilder bilder;
  QString beschriftung;  // " 432", " 432 ?", " ?" or empty
  QString tooltip;
  bool aufmerksamkeit = false;
  QString menuePfad = QStringLiteral("/NO_DBUSMENU");

 signals:
  void aktiviert(QPoint position);
  void menuGewuenscht(QPoint position);

  // Forwarded to the bus by the adaptor.
  void neuesSymbol();
  void neuerTooltip();
  void neuerStatus(const QString& status);
  void neueBeschriftung(const QString& beschriftung, const QString& vorlage);
};

class SniAdapter : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ Category)
  Q_PROPERTY(QString Id READ Id)
  Q_PROPERTY(QString Title READ Title)
  Q_PROPERTY(QString Status READ Status)
  Q_PROPERTY(int WindowId READ WindowId)
  Q_PROPERTY(QString IconThemePath READ IconThemePath)
  Q_PROPERTY(QString IconName READ IconName)
  Q_PROPERTY(korvani::ui::SniBilder IconPixmap READ IconPixmap)
  Q_PROPERTY(QString OverlayIconName READ OverlayIconName)
  Q_PROPERTY(korvani::ui::SniBilder OverlayIconPixmap READ OverlayIconPixmap)
  Q_PROPERTY(QString AttentionIconName READ AttentionIconName)
  Q_PROPERTY(korvani::ui::SniBilder AttentionIconPixmap READ AttentionIconPixmap)
  Q_PROPERTY(QString AttentionMovieName READ AttentionMovieName)
  Q_PROPERTY(korvani::ui::SniTooltip ToolTip READ ToolTip)
  Q_PROPERTY(bool ItemIsMenu READ ItemIsMenu)
  Q_PROPERTY(QDBusObjectPath Menu READ Menu)
  Q_PROPERTY(QString XAyatanaLabel READ XAyatanaLabel)
  Q_PROPERTY(QString XAyatanaLabelGuide READ XAyatanaLabelGuide)
  Q_PROPERTY(uint XAyatanaOrderingIndex READ XAyatanaOrderingIndex)

 public:
  explicit SniAdapter(SniObjekt* objekt);

  QString Category() const { return QStringLiteral("ApplicationStatus"); }
  QString Id() const { return QStringLiteral("korvani-tuner"); }
  QString Title() const { return QStringLiteral("KORVANI Dedid"); }
  QString Status() const;
  int WindowId() const { return 0; }
  QString IconThemePath() const { return {}; }
  QString IconName() const { return {}; }
  SniBilder IconPixmap() const { return objekt_->bilder; }
  QString OverlayIconName() const { return {}; }
  SniBilder OverlayIconPixmap() const { return {}; }
  QString AttentionIconName() const { return {}; }
  // The attention state keeps the state's own icon: the label and the
  // tooltip say what is asked.
  SniBilder AttentionIconPixmap() const { return objekt_->bilder; }
  QString AttentionMovieName() const { return {}; }
  SniTooltip ToolTip() const;
  bool ItemIsMenu() const { return false; }
  // Our dbusmenu; hosts without dbusmenu call ContextMenu and get our own.
  QDBusObjectPath Menu() const { return QDBusObjectPath(objekt_->menuePfad); }
  QString XAyatanaLabel() const { return objekt_->beschriftung; }
  QString XAyatanaLabelGuide() const { return QStringLiteral(" 432 ?"); }
  uint XAyatanaOrderingIndex() const { return 0; }

 public slots:
  void ContextMenu(int x, int y);
  void Activate(int x, int y);
  void SecondaryActivate(int x, int y);
  void Scroll(int delta, const QString& orientation);

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);
  void XAyatanaNewLabel(const QString& label, const QString& guide);

 private:
  SniObjekt* objekt_;
};

// Registers the D-Bus types once (idempotent).
void registriereSniTypen();

}  // namespace korvani::ui

Q_DECLARE_METATYPE(korvani::ui::SniBild)
Q_DECLARE_METATYPE(korvani::ui::SniTooltip)

QDBusArgument& operator<<(QDBusArgument& arg, const korvani::ui::SniBild& bild);
const QDBusArgument& operator>>(const QDBusArgument& arg, korvani::ui::SniBild& bild);
QDBusArgument& operator<<(QDBusArgument& arg, const korvani::ui::SniTooltip& tip);
const QDBusArgument& operator>>(const QDBusArgument& arg, korvani::ui::SniTooltip& tip);
