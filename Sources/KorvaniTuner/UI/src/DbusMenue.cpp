/*
 * Offers the tray menu on D-Bus. DbusMenue holds the entries and a revision number, and the
 * adapter answers the host's calls from them. After a visible change setze raises the revision and
 * the adapter sends LayoutUpdated, so that the host can fetch the layout again; a click comes back
 * through Event to ausloesen. Ids are positions in the current list and change their meaning when
 * entries move.
 */
#include "DbusMenue.h"

#include <QDBusMetaType>
#include <QTimer>

#include "DbusTypen.h"

QDBusArgument& operator<<(QDBusArgument& arg, const korvani::ui::MenueKnoten& k) {
  arg.beginStructure();
  arg << k.id << k.eigenschaften;
  // D-Bus has no recursive signatures, so each child travels inside a variant. The reading
  // operator must unpack in exactly this order.
  arg.beginArray(qMetaTypeId<QDBusVariant>());
  for (const auto& kind : k.kinder) arg << QDBusVariant(QVariant::fromValue(kind));
  arg.endArray();
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, korvani::ui::MenueKnoten& k) {
  arg.beginStructure();
  arg >> k.id >> k.eigenschaften;
  arg.beginArray();
  // A node that is read into twice would otherwise keep its old children.
  k.kinder.clear();
  while (!arg.atEnd()) {
    QDBusVariant v;
    arg >> v;
    k.kinder.append(qdbus_cast<korvani::ui::MenueKnoten>(v.variant()));
  }
  arg.endArray();
  arg.endStructure();
  return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const korvani::ui::MenueEigenschaften& e) {
  arg.beginStructure();
  arg << e.id << e.eigenschaften;
  arg.endStructure();
  return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, korvani::ui::MenueEigenschaften& e) {
  arg.beginStructure();
  arg >> e.id >> e.eigenschaften;
  arg.endStructure();
  return arg;
}

namespace korvani::ui {

void registriereMenueTypen() {
  registriereDbusTypenEinmal<MenueKnoten, MenueEigenschaften, MenueEigenschaftenListe>();
}

DbusMenue::DbusMenue(QObject* parent) : QObject(parent) {
  // The types have to be known to Qt before a bus call can carry them.
  registriereMenueTypen();
  // Owned by this object as its child, which is also how Qt D-Bus finds adaptors.
  new DbusMenueAdapter(this);
}

void DbusMenue::setze(std::vector<Menuepunkt> punkte) {
  const bool gleich = punkte == punkte_;
  // Taken over even when equal: the comparison leaves out the actions, so new ones must still
  // replace the old without a message to the hosts.
  punkte_ = std::move(punkte);
  if (gleich) return;
  ++revision_;
  emit layoutGeaendert(revision_, 0);
}

// Entry i has the id i + 1; the root is 0.
QVariantMap DbusMenue::eigenschaften(int id) const {
  QVariantMap m;
  if (id == 0) {
    m.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    return m;
  }
  // A host may ask with an id from an older, longer list; it gets an empty map. Id 3 reads
  // punkte_[2].
  if (id < 1 || static_cast<std::size_t>(id) > punkte_.size()) return m;
  const Menuepunkt& p = punkte_[static_cast<std::size_t>(id - 1)];
  if (p.text.isEmpty()) {
    m.insert(QStringLiteral("type"), QStringLiteral("separator"));
  } else {
    m.insert(QStringLiteral("label"), p.text);
  }
  m.insert(QStringLiteral("enabled"), p.aktiv);
  m.insert(QStringLiteral("visible"), p.sichtbar);
  if (p.umschalter) {
    m.insert(QStringLiteral("toggle-type"), QStringLiteral("checkmark"));
    m.insert(QStringLiteral("toggle-state"), p.an ? 1 : 0);
  }
  return m;
}

MenueKnoten DbusMenue::wurzel() const {
  MenueKnoten w{0, eigenschaften(0), {}};
  for (std::size_t i = 0; i < punkte_.size(); ++i) {
    const int id = static_cast<int>(i) + 1;
    w.kinder.append(MenueKnoten{id, eigenschaften(id), {}});
  }
  return w;
}

// Checks id and state itself rather than relying on the host. The action is copied into the timer,
// since setze may replace the entries before it runs.
void DbusMenue::ausloesen(int id) {
  if (id < 1 || static_cast<std::size_t>(id) > punkte_.size()) return;
  const Menuepunkt& p = punkte_[static_cast<std::size_t>(id - 1)];
  if (!p.aktiv || !p.aktion) return;
  // After the bus call has returned: the action may open windows or quit.
  QTimer::singleShot(0, this, [a = p.aktion] { a(); });
}

DbusMenueAdapter::DbusMenueAdapter(DbusMenue* menue) : QDBusAbstractAdaptor(menue), menue_(menue) {
  // The signals have different names on the two sides, so the relay is connected by hand.
  setAutoRelaySignals(false);
  connect(menue, &DbusMenue::layoutGeaendert, this, &DbusMenueAdapter::LayoutUpdated);
}

// Depth and property filter are ignored: the root brings all its entries, any other id a node
// without children.
uint DbusMenueAdapter::GetLayout(int parentId, int, const QStringList&, MenueKnoten& layout) {
  const MenueKnoten w = menue_->wurzel();
  if (parentId == 0) {
    layout = w;
  } else {
    layout = MenueKnoten{parentId, menue_->eigenschaften(parentId), {}};
  }
  return menue_->revision();
}

MenueEigenschaftenListe DbusMenueAdapter::GetGroupProperties(const QList<int>& ids, const QStringList&) {
  MenueEigenschaftenListe l;
  for (int id : ids) l.append(MenueEigenschaften{id, menue_->eigenschaften(id)});
  return l;
}

QDBusVariant DbusMenueAdapter::GetProperty(int id, const QString& name) {
  return QDBusVariant(menue_->eigenschaften(id).value(name));
}

void DbusMenueAdapter::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
  // Other events, such as hovering, have no effect.
  if (eventId == QLatin1String("clicked")) menue_->ausloesen(id);
}

// False tells the host that it need not fetch the layout again before showing; setze announces
// changes itself.
bool DbusMenueAdapter::AboutToShow(int) { return false; }

}  // namespace korvani::ui
