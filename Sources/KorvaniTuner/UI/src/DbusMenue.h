// The tray item's right-click menu as com.canonical.dbusmenu, for hosts that
// draw the menu themselves (GNOME's tray extension, KDE) instead of calling
// ContextMenu. Flat: one level of entries under the root.
#pragma once

#include <QDBusAbstractAdaptor>
#include <QDBusArgument>
#include <QDBusVariant>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <vector>

namespace korvani::ui {

// One entry of the menu as the owner describes it.
struct Menuepunkt {
  QString text;  // empty for a separator
  bool umschalter = false;
  bool an = false;
  bool aktiv = true;
  bool sichtbar = true;
  std::function<void()> aktion;
  friend bool operator==(const Menuepunkt& a, const Menuepunkt& b) {
    return a.text == b.text && a.umschalter == b.umschalter && a.an == b.an && a.aktiv == b.aktiv &&
           a.sichtbar == b.sichtbar;
  }
};

// (id, properties, children as variants): the protocol's layout node.
struct MenueKnoten {
  int id = 0;
  QVariantMap eigenschaften;
  QList<MenueKnoten> kinder;
};
struct MenueEigenschaften {
  int id = 0;
  QVariantMap eigenschaften;
};
using MenueEigenschaftenListe = QList<MenueEigenschaften>;

class DbusMenue : public QObject {
  Q_OBJECT
 public:
  explicit DbusMenue(QObject* parent = nullptr);
  // Replaces the entries; hosts are told when anything they show changed.
  void setze(std::vector<Menuepunkt> punkte);

  [[nodiscard]] MenueKnoten wurzel() const;
  [[nodiscard]] QVariantMap eigenschaften(int id) const;
  void ausloesen(int id);
  [[nodiscard]] uint revision() const noexcept { return revision_; }

 signals:
  void layoutGeaendert(uint revision, int parent);

 private:
  std::vector<Menuepunkt> punkte_;
  uint revision_ = 1;
};

class DbusMenueAdapter : public QDBusAbstractAdaptor {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ Version)
  Q_PROPERTY(QString TextDirection READ TextDirection)
  Q_PROPERTY(QString Status READ Status)
  Q_PROPERTY(QStringList IconThemePath READ IconThemePath)

 public:
  explicit DbusMenueAdapter(DbusMenue* menue);
  uint Version() const { return 3; }
  QString TextDirection() const { return QStringLiteral("ltr"); }
  QString Status() const { return QStringLiteral("normal"); }
  QStringList IconThemePath() const { return {}; }

 public slots:
  uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                 korvani::ui::MenueKnoten& layout);
  korvani::ui::MenueEigenschaftenListe GetGroupProperties(const QList<int>& ids, const QStringList& propertyNames);
  QDBusVariant GetProperty(int id, const QString& name);
  void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
  bool AboutToShow(int id);

 signals:
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  DbusMenue* menue_;
};

void registriereMenueTypen();

}  // namespace korvani::ui

Q_DECLARE_METATYPE(korvani::ui::MenueKnoten)
Q_DECLARE_METATYPE(korvani::ui::MenueEigenschaften)

QDBusArgument& operator<<(QDBusArgument& arg, const korvani::ui::MenueKnoten& k);
const QDBusArgument& operator>>(const QDBusArgument& arg, korvani::ui::MenueKnoten& k);
QDBusArgument& operator<<(QDBusArgument& arg, const korvani::ui::MenueEigenschaften& e);
const QDBusArgument& operator>>(const QDBusArgument& arg, korvani::ui::MenueEigenschaften& e);
