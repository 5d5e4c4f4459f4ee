// The panel over a controller with a silent chain: what shows for which
// controller state (as a table), and that clicks and keys on every control
// reach the controller.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "KorvaniTuner/Ressourcen.h"
#include "KorvaniTuner/UI/Anzeige.h"
#include "KorvaniTuner/UI/PopoverView.h"
#include "KorvaniTuner/UI/Schalter.h"
#include "KorvaniTuner/UI/Segmentwahl.h"
#include "KorvaniTuner/UI/Vorschauwelt.h"
#include "PelmarCore/TuningAnalyzer.h"
#include "UITest.h"

namespace {
using namespace korvani;
using namespace korvani::ui;
using Mode = PelmarController::Mode;
using pelmar::EngineKind;

// Looks the text up by key in the bundles, so the expectations below follow the shipped wording
// instead of repeating it here.
QString T(const char* key) { return QString::fromStdString(appText(key)); }

// Sections and rows whose visibility depends on the controller's state.
const std::vector<std::string> kWechselnde = {
    "einwilligung", "einwilligungTrenner", "trennerStimmung", "presetTeil", "freiTeil", "erkennungAn", "erkennungWarten",
    "korrekturZeile", "unsicher", "fest", "hqWarnung", "llWarnung", "balancedNotiz", "samplerate",
    "kennzahlen", "neuaufbauten", "fehler", "rechteTeil", "verwalten", "abgelehntZeile"};

// One panel over its own preview world, built afresh for each test or table row, so no controller
// state carries over. The panel holds a reference to the controller inside welt, hence welt has to
// outlive panel.
struct Aufbau {
  std::unique_ptr<Vorschauwelt> welt;
  std::unique_ptr<PopoverView> panel;

  // Qt has to be running before the first widget exists, and the controller before the panel that
  // refers to it. The closing event pass lets the first layout and any queued updates finish
  // before a test reads something.
  explicit Aufbau(Vorschauwelt::Optionen o = {}) {
    uitest::qtStart();
    welt = std::make_unique<Vorschauwelt>(std::move(o));
    panel = std::make_unique<PopoverView>(*welt->controller);
    panel->setFixedWidth(320);
    panel->show();
    QCoreApplication::processEvents();
  }
  // The panel goes first because it still refers to the controller that welt owns.
  ~Aufbau() {
    panel.reset();
    welt.reset();
  }
  // The reference is valid for as long as this fixture lives.
  PelmarController& c() { return *welt->controller; }
  // Lets the panel read the controller after the changes announced so far.
  void auffrischen() { QCoreApplication::processEvents(); }
  // Searches the panel's whole widget tree by object name. An unknown name records a failure and
  // yields nullptr without ending the test, so a caller that uses the pointer directly relies on
  // the name existing.
  QWidget* w(const std::string& name) const {
    auto* x = panel->findChild<QWidget*>(QString::fromStdString(name));
    EXPECT_NE(x, nullptr) << name;
    return x;
  }
  // isVisibleTo asks whether the widget would show if the panel did. A row thus counts as hidden
  // when it or a parent below the panel was hidden, whatever the state of the window itself.
  bool sichtbar(const std::string& name) const {
    QWidget* x = w(name);
    return x != nullptr && x->isVisibleTo(panel.get());
  }
  // A widget that is missing or is no QLabel gives an empty string, which then fails the
  // comparison with the expected text.
  QString text(const std::string& name) const {
    auto* l = qobject_cast<QLabel*>(w(name));
    return l ? l->text() : QString();
  }
  // Reads the text colour from the widget's palette, not from rendered pixels.
  QColor farbe(const std::string& name) const { return w(name)->palette().color(QPalette::WindowText); }
  // Reduces the panel to the set of names from kWechselnde that show at the moment. Every name is
  // looked up on the way, so a renamed section fails here too.
  std::set<std::string> sichtbare() const {
    std::set<std::string> s;
    for (const auto& n : kWechselnde)
      if (sichtbar(n)) s.insert(n);
    return s;
  }
  // Plays the analysis worker by calling its callback directly. That callback has to be set
  // already, which is why the tests turn on automatic mode and the main switch first. The ASSERT
  // leaves just this helper, not the calling test. The offset is in cents against 440 Hz: 432 Hz
  // gives 1200 · log2(432/440) ≈ -31.8.
  void schaetzung(double a4, double sicherheit) {
    ASSERT_TRUE(welt->analysator->melde) << "the analysis worker was not started";
    TuningAnalyzer::Estimate e;
    e.a4Hz = a4;
    e.centsOffset = 1200.0 * std::log2(a4 / 440.0);
    e.confidence = sicherheit;
    welt->analysator->melde(e, 1.0);
  }
};

// Each row builds a new panel, lets stelle drive the controller, then compares the complete set of
// visible sections and a few texts. Because the sets must be equal, a section showing by mistake
// fails just like a missing one.
TEST(PanelSichtbarkeit, SectionsRowsAndTextsFollowTheControllerState) {
  uitest::qtStart();  // the texts of the table come from the bundles
  // One row of the table: stelle brings the controller into the state, sichtbar is the exact
  // expected set, and texte pairs an object name with its expected text.
  struct Fall {
    const char* name;
    std::function<void(Aufbau&)> stelle;
    std::set<std::string> sichtbar;
    std::vector<std::pair<std::string, QString>> texte;
  };
  // The baseline the other rows are written against: what shows after construction with nothing
  // changed.
  const std::set<std::string> ruhend = {"trennerStimmung", "presetTeil", "erkennungWarten", "fest", "samplerate"};
  // Derives an expected set from the baseline. The set comes in by value, so ruhend itself stays
  // unchanged. Names are added first and removed second: mit(ruhend, {"freiTeil"}, {"presetTeil"})
  // yields the baseline with the free part in place of the preset part.
  auto mit = [](std::set<std::string> s, std::initializer_list<const char*> dazu,
                std::initializer_list<const char*> weg = {}) {
    for (const char* d : dazu) s.insert(d);
    for (const char* d : weg) s.erase(d);
    return s;
  };
  // The numbers in the first row follow from 432 against 440: the ratio is 432/440 = 0.981818, and
  // 1200 · log2 of it is -31.77, shown as 31.8 with a real minus sign (U+2212) rather than a
  // hyphen.
  const std::vector<Fall> faelle = {
      {"off, preset 432, fast engine", [](Aufbau&) {}, ruhend,
       {{"statuszeile", T("ui.status.off")},
        {"stichwort", QString::fromStdString(TuningPreset::preset("432")->keyword())},
        {"verschiebungWert", QString::fromUtf8("\u221231.8 ct")},
        {"faktorWert", QString::fromUtf8("\u00D70.981818")},
        {"samplerateWert", "48000 Hz"}}},
      {"on, automatic, detection unsure",
       [](Aufbau& a) {
         // The estimate comes last because the callback has to be in place before schaetzung can
         // use it. A confidence of 0.1 reads as 10 % and brings up the "unsicher" row.
         a.c().setAutomatic(true);
         a.c().setSchalterAn(true);
         a.schaetzung(437.0, 0.1);
       },
       mit(ruhend, {"erkennungAn", "korrekturZeile", "unsicher", "kennzahlen"}, {"erkennungWarten", "fest"}),
       {{"statuszeile", T("ui.status.active")}, {"erkannt", "437.0 Hz"}, {"sicherheit", "10 %"}}},
      {"on, automatic, detection confident",
       [](Aufbau& a) {
         // Same steps as the row above but with confidence 0.9: the expected set differs just by
         // the missing "unsicher".
         a.c().setAutomatic(true);
         a.c().setSchalterAn(true);
         a.schaetzung(432.0, 0.9);
       },
       mit(ruhend, {"erkennungAn", "korrekturZeile", "kennzahlen"}, {"erkennungWarten", "fest"}),
       {{"erkannt", "432.0 Hz"}, {"sicherheit", "90 %"}}},
      {"free A4 at 432", [](Aufbau& a) {
         // The free value equals the default preset's pitch, so the swap of "presetTeil" for
         // "freiTeil" comes from the mode and not from a different tuning.
         a.c().setMode(Mode::freeA4);
         a.c().setFreeA4(432.0);
       },
       mit(ruhend, {"freiTeil"}, {"presetTeil"}), {{"freiWert", "432.0 Hz"}}},
      {"high quality engine", [](Aufbau& a) { a.c().setEngine(EngineKind::highQuality); },
       mit(ruhend, {"hqWarnung"}), {{"untertitel", T("engine.highQuality.subtitle")}}},
      {"balanced engine", [](Aufbau& a) { a.c().setEngine(EngineKind::balanced); }, mit(ruhend, {"balancedNotiz"}), {}},
      {"a web page asks",
       [](Aufbau& a) { a.c().askConsent("https://player.example"); },
       mit(ruhend, {"einwilligung", "einwilligungTrenner"}, {"trennerStimmung"}),
       {{"herkunft", "https://player.example"}}},
      {"a decision exists",
       [](Aufbau& a) {
         // Asking and answering leaves no open question: both consent sections are gone again, and
         // "verwalten" appears for the stored decision.
         a.c().askConsent("https://player.example");
         a.c().answerConsent("https://player.example", true);
       },
       mit(ruhend, {"verwalten"}), {}},
      {"a manual start failed",
       [](Aufbau& a) {
         // The error has to be planted before the switch goes on, since that is when the chain is
         // started and the message picked up.
         a.welt->kette->startFehler = "Kein Ausgabegerät";
         a.c().setSchalterAn(true);
       },
       mit(ruhend, {"fehler", "rechteTeil"}), {{"fehlerZeileText", "Kein Ausgabegerät"}}},
      {"autostart switched off in the session", [](Aufbau& a) { a.c().setLaunchAtLogin(true); },
       mit(ruhend, {"abgelehntZeile"}), {}},
  };
  // Failures inside the loop are EXPECTs, so one bad row doesn't hide the results of the rows
  // after it.
  for (const Fall& f : faelle) {
    SCOPED_TRACE(f.name);
    Vorschauwelt::Optionen o;
    // Tied to the row's name: renaming the autostart row so that it no longer begins with
    // "autostart" would drop the refusal it depends on.
    o.autostartAbgelehnt = std::string(f.name).starts_with("autostart");
    // The process id in the file name keeps test processes running side by side from sharing one
    // consent file.
    o.consent = std::make_shared<OriginConsent>(std::filesystem::temp_directory_path() /
                                                    ("korvani-panel-" + std::to_string(::getpid()) + ".json"),
                                                60.0, [] { return std::chrono::system_clock::now(); });
    Aufbau a(std::move(o));
    f.stelle(a);
    // Updates reach the panel through the event loop; reading before this pass could still find
    // the old state.
    a.auffrischen();
    EXPECT_EQ(a.sichtbare(), f.sichtbar);
    // An empty expected text means "not checked", so a bundle or preset text that is empty is
    // passed over.
    for (const auto& [name, erwartet] : f.texte)
      if (!erwartet.isEmpty()) {
        EXPECT_EQ(a.text(name), erwartet) << name;
      }
    // The path is the same for every row, so the file has to go before the next one; anything left
    // in it would be there for a row that expects no earlier decision.
    std::filesystem::remove(std::filesystem::temp_directory_path() /
                            ("korvani-panel-" + std::to_string(::getpid()) + ".json"));
  }
}

// The changes happen while the panel is hidden, and no events are processed between show() and the
// checks. Texts, rows and the switch must therefore be up to date by the time show() returns.
TEST(PanelSichtbarkeit, AHiddenPanelCatchesUpWhenItShows) {
  Aufbau a;
  a.panel->hide();
  a.c().setSchalterAn(true);
  a.c().setEngine(EngineKind::balanced);
  a.auffrischen();
  a.panel->show();
  EXPECT_EQ(a.text("statuszeile"), T("ui.status.active"));
  EXPECT_TRUE(a.sichtbar("balancedNotiz"));
  EXPECT_TRUE(qobject_cast<Schalter*>(a.w("hauptschalter"))->isChecked());
}

// Both estimates name the same 432 Hz and differ just in confidence, 0.1 and then 0.9, so the
// change of colour and the vanishing hint can't come from the pitch.
TEST(PanelSichtbarkeit, DetectionTurnsGreenOnceConfidentAndTheUnsureHintGoes) {
  Aufbau a;
  a.c().setAutomatic(true);
  a.c().setSchalterAn(true);
  a.schaetzung(432.0, 0.1);
  a.auffrischen();
  const QColor unsicher = a.farbe("erkannt");
  EXPECT_TRUE(a.sichtbar("unsicher"));
  a.schaetzung(432.0, 0.9);
  a.auffrischen();
  EXPECT_FALSE(a.sichtbar("unsicher"));
  EXPECT_EQ(a.farbe("erkannt"), farben(Erscheinung::hell).gruen);
  EXPECT_NE(unsicher, a.farbe("erkannt"));
}

// The engine stays at its default throughout. Preset 432 shifts by 31.8 cents and so lies just
// below the limit, which makes it the closest check on the quiet side that can be read from this
// file.
TEST(PanelSichtbarkeit, LowLatencyWarningForPresetsShiftingMoreThan35Cents) {
  Aufbau a;
  // One panel runs through all ids, warning ones first. Going from 963 to 432 thereby also checks
  // that the row disappears again, not merely that it can appear.
  for (const auto& [id, warnt] : std::vector<std::pair<std::string, bool>>{
           {"285", true}, {"639", true}, {"852", true}, {"963", true}, {"432", false}, {"528", false}}) {
    a.c().setSelectedPresetID(id);
    a.auffrischen();
    EXPECT_EQ(a.sichtbar("llWarnung"), warnt) << id;
  }
}

TEST(PanelSichtbarkeit, SampleRateRowAbsentWithoutARateAndRebuildsRowAfterARebuild) {
  Vorschauwelt::Optionen o;
  // A rate of 0 stands for "none known" and has to hide the row instead of showing "0 Hz".
  o.samplerate = 0;
  Aufbau a(std::move(o));
  EXPECT_FALSE(a.sichtbar("samplerate"));
  EXPECT_FALSE(a.sichtbar("neuaufbauten"));
  // The rate is set before the chain starts and rebuilds, so the panel finds 44100 when it next
  // reads the chain.
  a.welt->kette->info.sampleRate = 44100;
  a.c().setSchalterAn(true);
  a.welt->kette->neuaufbau("Ausgabegerät gewechselt");
  // The test moves the preview world's clock itself, so ten seconds pass without waiting.
  a.welt->zeit.advance(10.0);
  a.auffrischen();
  EXPECT_TRUE(a.sichtbar("samplerate"));
  EXPECT_EQ(a.text("samplerateWert"), "44100 Hz");
  // The exact number of rebuilds is left open; the text is compared with whatever the controller
  // counted, as long as that is at least one.
  ASSERT_GE(a.c().betrieb().rebuilds, 1);
  EXPECT_TRUE(a.sichtbar("neuaufbauten"));
  EXPECT_TRUE(a.text("neuaufbautenWert").startsWith(QString::number(a.c().betrieb().rebuilds) + " · ")) << a.text("neuaufbautenWert").toStdString();
}

// The raw values are in thousandths and microseconds, the readouts in percent and milliseconds:
// 420 becomes 42 %, 12500 becomes 12.5 ms, and levels of 500 and 250 become 50 % → 25 %.
TEST(PanelSichtbarkeit, MetricReadoutsUseTheirFormatsAndTheirPlausibility) {
  Aufbau a;
  a.c().setSchalterAn(true);
  a.welt->kette->roh.lateBlocks = 3;
  a.welt->kette->roh.peakLoadPermille = 420;
  a.welt->kette->roh.lateWakeups = 2;
  a.welt->kette->roh.worstGapMicros = 12500;
  a.welt->kette->roh.inLevelPermille = 500;
  a.welt->kette->roh.outLevelPermille = 250;
  // New raw values show after two steps: the clock has to move on, then the event pass lets the
  // panel take them over.
  a.welt->zeit.advance(1.5);
  a.auffrischen();
  EXPECT_EQ(a.text("spaeteBloeckeWert"), QString::fromUtf8("3 · Spitze 42 %"));
  EXPECT_EQ(a.text("weckverzugWert"), QString::fromUtf8("2 · bis 12.5 ms"));
  EXPECT_EQ(a.text("pegelWert"), QString::fromUtf8("50 % → 25 %"));
  // An impossible delay shows as such, not as a number.
  a.welt->kette->roh.worstGapMicros = 5'000'000'000.0;
  // 5,000,000,000 µs would be 5000 s, far more than the 1 s the clock advances here.
  a.welt->zeit.advance(1.0);
  a.auffrischen();
  EXPECT_TRUE(a.text("weckverzugWert").startsWith("unplausibel")) << a.text("weckverzugWert").toStdString();
}

// ---- controls reaching the controller ----

QPoint mitteVon(const QRectF& r) { return r.center().toPoint(); }

// The clicks go to chosen points inside each switch, and the result is read from the controller
// rather than from the widget, so a switch that merely repaints itself would fail.
TEST(PanelBedienung, SwitchesFlipOnTheirTrackOnlyAndWriteTheController) {
  Aufbau a;
  auto* haupt = qobject_cast<Schalter*>(a.w("hauptschalter"));
  QTest::mouseClick(haupt, Qt::LeftButton, {}, mitteVon(haupt->spur()));
  EXPECT_TRUE(a.c().schalterAn());
  a.auffrischen();
  EXPECT_EQ(a.text("statuszeile"), T("ui.status.active"));
  // The status line uses systemgruen, while the detected pitch uses gruen; the two are separate
  // entries of the palette.
  EXPECT_EQ(a.farbe("statuszeile"), farben(Erscheinung::hell).systemgruen);

  struct Fall {
    const char* name;
    std::function<bool(PelmarController&)> lies;
  };
  // Each entry pairs a switch with the controller value it has to write, so a switch wired to the
  // wrong setting is caught.
  for (const Fall& f : {Fall{"automatikSchalter", [](PelmarController& c) { return c.automatic(); }},
                        Fall{"anmeldungSchalter", [](PelmarController& c) { return c.launchAtLogin(); }},
                        Fall{"statusdienstSchalter", [](PelmarController& c) { return c.statusServerEnabled(); }},
                        Fall{"fernsteuerungSchalter", [](PelmarController& c) { return c.fernsteuerungEnabled(); }}}) {
    SCOPED_TRACE(f.name);
    auto* s = qobject_cast<Schalter*>(a.w(f.name));
    // Starting from the value found keeps the loop independent of each setting's default. The
    // three clicks must give unchanged, flipped, and back to the start.
    const bool vorher = f.lies(a.c());
    QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(4, s->height() / 2));  // the label
    EXPECT_EQ(f.lies(a.c()), vorher);
    const QRectF spur = s->spur();
    QTest::mouseClick(s, Qt::LeftButton, {}, QPoint(int(spur.left() + 3), int(spur.center().y())));  // track end
    EXPECT_EQ(f.lies(a.c()), !vorher);
    QTest::mouseClick(s, Qt::LeftButton, {}, mitteVon(spur));  // the knob's half
    EXPECT_EQ(f.lies(a.c()), vorher);
  }
}

// Runs as one continuous session on one panel, so the steps depend on each other: the slider part
// needs the free mode chosen just before it.
TEST(PanelBedienung, SegmentsPresetListAndSliderWriteTheController) {
  Aufbau a;
  auto* motor = qobject_cast<Segmentwahl*>(a.w("engineWahl"));
  QTest::mouseClick(motor->segmente()[2], Qt::LeftButton);
  EXPECT_EQ(a.c().engine(), EngineKind::highQuality);
  QTest::mouseClick(motor->segmente()[2], Qt::LeftButton);  // the chosen one again: no change, no error
  EXPECT_EQ(a.c().engine(), EngineKind::highQuality);
  EXPECT_TRUE(motor->segmente()[2]->isChecked());
  QTest::mouseClick(motor->segmente()[1], Qt::LeftButton);
  EXPECT_EQ(a.c().engine(), EngineKind::balanced);

  auto* wahl = qobject_cast<Stimmungswahl*>(a.w("stimmungswahl"));
  // Guards the index below: the front row has exactly two presets, with 528 as the second.
  ASSERT_EQ(wahl->segmente().size(), 2u);
  QTest::mouseClick(wahl->segmente()[1], Qt::LeftButton);
  EXPECT_EQ(a.c().selectedPresetID(), "528");
  QTest::mouseClick(wahl->weitereKnopf(), Qt::LeftButton);
  ASSERT_TRUE(wahl->listeOffen());
  ASSERT_EQ(wahl->zeilen().size(), 9u);
  Listenzeile* z963 = nullptr;
  // The row is found by its text, so the order of the list may change without touching this test.
  for (Listenzeile* z : wahl->zeilen())
    if (z->text() == "963 Hz") z963 = z;
  ASSERT_NE(z963, nullptr);
  QTest::mouseClick(z963, Qt::LeftButton);
  EXPECT_EQ(a.c().selectedPresetID(), "963");
  EXPECT_FALSE(wahl->listeOffen());
  // A preset chosen from the list has no segment in the front row, so the button itself takes over
  // its name and the selected look.
  EXPECT_EQ(wahl->weitereKnopf()->text(), "963 Hz");
  EXPECT_TRUE(wahl->weitereKnopf()->gewaehlt());

  auto* modus = qobject_cast<Segmentwahl*>(a.w("modusWahl"));
  QTest::mouseClick(modus->segmente()[1], Qt::LeftButton);
  EXPECT_EQ(a.c().mode(), Mode::freeA4);
  // The slider belongs to the free part, which becomes visible after the panel has handled the
  // change of mode.
  a.auffrischen();
  auto* regler = qobject_cast<A4Regler*>(a.w("regler"));
  ASSERT_TRUE(regler->isVisibleTo(a.panel.get()));
  regler->setFocus();
  // End and Home jump to the limits 470 and 400 Hz, and an arrow key moves by 0.1 Hz. At the upper
  // limit the step is swallowed instead of running past it.
  QTest::keyClick(regler, Qt::Key_End);
  EXPECT_DOUBLE_EQ(a.c().freeA4(), 470.0);
  QTest::keyClick(regler, Qt::Key_Right);  // at the top: stays
  EXPECT_DOUBLE_EQ(a.c().freeA4(), 470.0);
  QTest::keyClick(regler, Qt::Key_Home);
  EXPECT_DOUBLE_EQ(a.c().freeA4(), 400.0);
  QTest::keyClick(regler, Qt::Key_Right);
  EXPECT_NEAR(a.c().freeA4(), 400.1, 1e-9);
  // The slider counts in tenths of a hertz, so 4320 means 432.0 Hz. Its 70 Hz range lies on a
  // track no wider than the 320 pixel panel, which makes one pixel worth at least 0.22 Hz; a click
  // can't hit the value exactly.
  QTest::mouseClick(regler, Qt::LeftButton, {}, QPoint(int(regler->xFuer(4320)), regler->height() / 2));
  EXPECT_NEAR(a.c().freeA4(), 432.0, 0.3);  // one pixel of the track
  a.auffrischen();
  // Compared with the controller's value, not with "432.0 Hz", because the click may have landed a
  // few tenths away.
  EXPECT_EQ(a.text("freiWert"), QString::asprintf("%.1f Hz", a.c().freeA4()));
}

// Return has two meanings here: with a question open it denies, whatever has the focus; without
// one it goes to the focused control. The test sends the same key to the same switch in both
// situations.
TEST(PanelBedienung, ReturnDeniesAPendingQuestionAndAllowIsAClickAway) {
  const auto datei = std::filesystem::temp_directory_path() / ("korvani-return-" + std::to_string(::getpid()) + ".json");
  Vorschauwelt::Optionen o;
  // A consent store on a file of its own, so the entry counts below start from nothing.
  o.consent = std::make_shared<OriginConsent>(datei, 60.0, [] { return std::chrono::system_clock::now(); });
  Aufbau a(std::move(o));
  a.panel->activateWindow();
  a.c().askConsent("https://a.example");
  a.auffrischen();
  // Wherever the focus is: Return is the question's default answer.
  a.w("hauptschalter")->setFocus();
  QTest::keyClick(a.w("hauptschalter"), Qt::Key_Return);
  ASSERT_EQ(a.c().vertretungsstand().consentEntries.size(), 1u);
  EXPECT_EQ(a.c().vertretungsstand().consentEntries[0].decision, OriginConsent::Decision::denied);
  EXPECT_FALSE(a.c().vertretungsstand().pendingConsentOrigin);
  // The main switch had the focus; had it also received the key, it would be on now.
  EXPECT_FALSE(a.c().schalterAn()) << "Return went to the focused switch";

  a.c().askConsent("https://b.example");
  a.auffrischen();
  // The address copies whole.
  a.w("herkunft")->setFocus();
  QTest::keyClick(a.w("herkunft"), Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "https://b.example");
  // The first origin's denial must survive this answer: there are two entries afterwards, and the
  // new one is allowed.
  QTest::mouseClick(a.w("erlauben"), Qt::LeftButton);
  ASSERT_EQ(a.c().vertretungsstand().consentEntries.size(), 2u);
  EXPECT_EQ(a.c().vertretungsstand().consentEntries[1].decision, OriginConsent::Decision::allowed);
  a.auffrischen();
  // With no question, Return goes back to the focused control.
  a.w("hauptschalter")->setFocus();
  QTest::keyClick(a.w("hauptschalter"), Qt::Key_Return);
  EXPECT_TRUE(a.c().schalterAn());

  int gezeigt = 0;
  a.panel->onShowPermissions = [&] { ++gezeigt; };
  QTest::mouseClick(a.w("verwalten"), Qt::LeftButton);
  EXPECT_EQ(gezeigt, 1);
  std::filesystem::remove(datei);
}

TEST(PanelBedienung, FooterButtonsCallTheirActions) {
  Aufbau a;
  a.c().setSchalterAn(true);
  // The chain has to be running first, otherwise the check inside onQuit that it has stopped would
  // prove nothing.
  ASSERT_TRUE(a.welt->kette->laeuft());
  int info = 0, beendet = 0;
  a.panel->onShowInfo = [&] { ++info; };
  // Called while the click is being handled, so the chain must already have stopped by the time
  // the callback runs, not some time later.
  a.panel->onQuit = [&] {
    ++beendet;
    EXPECT_FALSE(a.welt->kette->laeuft()) << "the engine stops before the program ends";
  };
  QTest::mouseClick(a.w("ueber"), Qt::LeftButton);
  EXPECT_EQ(info, 1);
  QTest::mouseClick(a.w("beenden"), Qt::LeftButton);
  EXPECT_EQ(beendet, 1);
  // Stopping for the exit is kept apart from switching off: the chain is silent, but the stored
  // choice stays on.
  EXPECT_TRUE(a.c().isEnabled()) << "quitting keeps the user's choice for the next start";
  EXPECT_EQ(a.text("version"), PopoverView::version());
  EXPECT_TRUE(PopoverView::version().startsWith("v"));
}

TEST(PanelBedienung, TabReachesEveryControlAndSpacePressesIt) {
  Aufbau a;
  a.panel->activateWindow();
  // Keyboard focus needs an active window; without one focusWidget() has nothing to report and the
  // Tab round can't start.
  QApplication::setActiveWindow(a.panel.get());
  a.w("hauptschalter")->setFocus();
  std::set<QString> erreicht;
  // Forty steps are a bound, not a count of controls. The set ignores repeats, so going round more
  // than once does no harm.
  for (int i = 0; i < 40; ++i) {
    // Segments and the list button are recorded by accessible name if they have no object name,
    // which is why the checks below use both kinds.
    if (QWidget* f = QApplication::focusWidget()) erreicht.insert(f->objectName().isEmpty() ? f->accessibleName() : f->objectName());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  }
  for (const char* name : {"hauptschalter", "automatikSchalter", "anmeldungSchalter", "statusdienstSchalter",
                           "fernsteuerungSchalter", "fehlerMelden", "ueber", "beenden"})
    EXPECT_TRUE(erreicht.count(name)) << name;
  // One member from the mode choice, one from the engine choice and the further-presets button, by
  // their translated names.
  for (const char* key : {"mode.preset", "engine.balanced.title", "wahl.weitere"})
    EXPECT_TRUE(erreicht.count(T(key))) << key;
  a.w("fernsteuerungSchalter")->setFocus();
  QTest::keyClick(a.w("fernsteuerungSchalter"), Qt::Key_Space);
  EXPECT_TRUE(a.c().fernsteuerungEnabled());
  EXPECT_EQ(a.w("hauptschalter")->accessibleName(), T("ui.toggle.enable"));
  EXPECT_EQ(a.w("regler")->accessibleName(), T("ui.freeA4.accessibility"));
}

TEST(PanelBedienung, ScreenReadersSeeNamesStatesAndValues) {
  Aufbau a;
  // 963 is a preset from the list, not the front row. That makes the list button carry its name
  // and leaves the 432 segment unchecked, both checked below.
  a.c().setSelectedPresetID("963");
  a.c().setSchalterAn(true);
  a.auffrischen();
  auto iface = [&](const char* name) { return QAccessible::queryAccessibleInterface(a.w(name)); };
  QAccessibleInterface* haupt = iface("hauptschalter");
  ASSERT_NE(haupt, nullptr);
  EXPECT_EQ(haupt->text(QAccessible::Name), T("ui.toggle.enable"));
  EXPECT_TRUE(haupt->state().checkable);
  EXPECT_TRUE(haupt->state().checked);
  EXPECT_TRUE(haupt->actionInterface() != nullptr);

  auto* wahl = qobject_cast<Stimmungswahl*>(a.w("stimmungswahl"));
  QAccessibleInterface* weitere = QAccessible::queryAccessibleInterface(wahl->weitereKnopf());
  ASSERT_NE(weitere, nullptr);
  EXPECT_EQ(weitere->text(QAccessible::Name), "963 Hz");
  QAccessibleInterface* segment = QAccessible::queryAccessibleInterface(wahl->segmente()[0]);
  ASSERT_NE(segment, nullptr);
  EXPECT_EQ(segment->text(QAccessible::Name), "432 Hz");
  EXPECT_FALSE(segment->state().checked);

  a.c().setMode(Mode::freeA4);
  a.c().setFreeA4(435.5);
  // The slider's interface is queried after the panel has taken over the new mode and value.
  a.auffrischen();
  QAccessibleInterface* regler = iface("regler");
  ASSERT_NE(regler, nullptr);
  EXPECT_EQ(regler->role(), QAccessible::Slider);
  EXPECT_EQ(regler->text(QAccessible::Name), T("ui.freeA4.accessibility"));
  ASSERT_NE(regler->valueInterface(), nullptr);
  // Assistive tools get the slider's internal tenths of a hertz: 435.5 Hz is reported as 4355.
  EXPECT_EQ(regler->valueInterface()->currentValue().toInt(), 4355);

  const auto marken = a.panel->findChildren<Marke*>();
  // Guards the index below; the panel must carry exactly one such mark, readable by name although
  // it is no label.
  ASSERT_EQ(marken.size(), 1);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(marken[0])->text(QAccessible::Name), "KORVANI");
}

}  // namespace
