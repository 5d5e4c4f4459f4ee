// A segmented choice among a few values (the tuning mode, the engine), and
// the preset picker with its front row and its list of further presets.
// Painted with QPainter; each segment is a button of its own, so Tab reaches
// it, Space or Return chooses it, and a screen reader sees its name and
// whether it is the chosen one (as "checked"). Main thread only.
#pragma once

#include <QAbstractButton>
#include <QFrame>
#include <QVariant>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PelmarCore/TuningPreset.h"

namespace korvani::ui {

// One segment: its name, gold with the text colour on gold when chosen.
class Segment : public QAbstractButton {
  Q_OBJECT
 public:
  explicit Segment(const QString& name, QWidget* parent = nullptr);
  void setBreite(std::optional<int> breite);
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;
  // The choice lives in the binding's owner: a click never unchecks.
  void nextCheckState() override {}

 private:
  std::optional<int> breite_;
};

// The row behind the segments: primary colour at 7 % in a rounded rectangle.
class Segmentleiste : public QWidget {
  Q_OBJECT
 public:
  explicit Segmentleiste(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

class Segmentwahl : public Segmentleiste {
  Q_OBJECT
 public:
  struct Feld {
    int id = 0;
    QVariant wert;
    QString name;
    QString erklaerung;
  };
  using Lesen = std::function<QVariant()>;
  using Schreiben = std::function<void(const QVariant&)>;

  Segmentwahl(std::vector<Feld> felder, Lesen lesen, Schreiben schreiben,
              std::optional<int> feldbreite = std::nullopt, QWidget* parent = nullptr);

  // Shows the binding's value as the chosen segment.
  void aktualisiere();
  [[nodiscard]] const std::vector<Segment*>& segmente() const noexcept { return segmente_; }

 private:
  void waehle(std::size_t i);

  std::vector<Feld> felder_;
  std::vector<Segment*> segmente_;
  Lesen lesen_;
  Schreiben schreiben_;
};

// The button that opens the list of further presets.
class WeitereKnopf : public QAbstractButton {
  Q_OBJECT
 public:
  explicit WeitereKnopf(QWidget* parent = nullptr);
  void setGewaehlt(bool g);
  [[nodiscard]] bool gewaehlt() const noexcept { return gewaehlt_; }
  [[nodiscard]] QSize sizeHint() const override;
  [[nodiscard]] QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  bool gewaehlt_ = false;
};

// One row of the list: the label in a box 54 wide and the explanation.
class Listenzeile : public QAbstractButton {
  Q_OBJECT
 public:
  Listenzeile(const QString& label, const QString& erklaerung, QWidget* parent = nullptr);
  void setGewaehlt(bool g);
  [[nodiscard]] QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QString erklaerung_;
  bool gewaehlt_ = false;
};

class Stimmungswahl : public Segmentleiste {
  Q_OBJECT
 public:
  using Lesen = std::function<std::string()>;
  using Schreiben = std::function<void(const std::string&)>;

  Stimmungswahl(std::vector<Stimmungsknopf> alle, Lesen lesen, Schreiben schreiben, int feldbreite,
                QWidget* parent = nullptr);
  ~Stimmungswahl() override;

  // A preset button's label: its name, with " Hz" when it carries the unit.
  [[nodiscard]] static QString label(const Stimmungsknopf& k);

  [[nodiscard]] std::vector<const Stimmungsknopf*> vorn() const;
  [[nodiscard]] std::vector<const Stimmungsknopf*> weitere() const;
  [[nodiscard]] const Stimmungsknopf* aktuell() const;
  [[nodiscard]] bool hintenGewaehlt() const;

  void aktualisiere();
  [[nodiscard]] bool listeOffen() const noexcept { return liste_ != nullptr; }
  void setListeOffen(bool offen);

  [[nodiscard]] const std::vector<Segment*>& segmente() const noexcept { return segmente_; }
  [[nodiscard]] WeitereKnopf* weitereKnopf() const noexcept { return weitereKnopf_; }
  // The open list's window (nullptr while closed) and its rows.
  [[nodiscard]] QFrame* liste() const noexcept { return liste_; }
  [[nodiscard]] const std::vector<Listenzeile*>& zeilen() const noexcept { return zeilen_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void waehle(const std::string& id);

  std::vector<Stimmungsknopf> alle_;
  Lesen lesen_;
  Schreiben schreiben_;
  std::vector<Segment*> segmente_;
  std::vector<std::string> segmentIds_;
  WeitereKnopf* weitereKnopf_ = nullptr;
  QFrame* liste_ = nullptr;
  std::vector<Listenzeile*> zeilen_;
};

}  // namespace korvani::ui
