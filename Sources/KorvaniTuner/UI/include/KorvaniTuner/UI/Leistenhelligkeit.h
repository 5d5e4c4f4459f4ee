// Whether the bar that shows the tray icon is light or dark: the desktop
// portal's colour-scheme setting where it answers, else the application
// palette, light by default. Follows changes of the setting while running.
//
// Thread safety: GUI thread only.
#pragma once

#include <QDBusMessage>
#include <QObject>

#include <cstdint>
#include <optional>

namespace korvani::ui {

// The decision: the portal's "color-scheme" (1 prefers dark, 2 prefers light,
// 0 no preference), else the palette's window brightness, else light.
[[nodiscard]] bool leisteIstHell(std::optional<std::uint32_t> farbschema, std::optional<bool> paletteHell) noexcept;

class Leistenhelligkeit : public QObject {
  Q_OBJECT
 public:
  // Asks the portal on the session bus (without blocking); until it answers,
  // or where it does not, the palette decides.
  explicit Leistenhelligkeit(QObject* parent = nullptr);
  [[nodiscard]] bool hell() const noexcept { return hell_; }

 signals:
  void geaendert(bool hell);

 private slots:
  // SettingChanged(namespace, key, value) of the portal's Settings interface.
  void portalNachricht(const QDBusMessage& nachricht);

 private:
  bool eventFilter(QObject* objekt, QEvent* e) override;
  void bewerte();
  std::optional<std::uint32_t> farbschema_;
  bool hell_ = true;
};

}  // namespace korvani::ui
