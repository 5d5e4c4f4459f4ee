/*
 * Puts the panel, the tray preview and the two windows into set states and writes pictures of them
 * under /tmp, for a person to look at. Every test calls qtStart first, which makes the one
 * QApplication and loads the English texts. Only the window test asserts something, so a pass of
 * the others says no more than that the code ran through.
 */
#include "PelmarCore/TuningAnalyzer.h"
#include <gtest/gtest.h>
#include <cstdlib>
#include "KorvaniTuner/UI/Vorschau.h"
#include "UITest.h"
using namespace korvani::ui;
TEST(Dbg, Karte) {
  uitest::qtStart();
  const char* v = std::getenv("VERTRETEN");
  QStringList a{"x", "--kartenvorschau", "/tmp/tp-karte.png"};
  // With VERTRETEN set, its value goes in as the word after --vertreten; unset, the list stays at
  // three words.
  if (v) a << "--vertreten" << v;
  kartenvorschau(a);
}
#include "KorvaniTuner/Ressourcen.h"
TEST(Dbg, Text) {
  uitest::qtStart();
  printf("res=%s gefunden=%d sprache=%s text=%s\n", uitest::kResources.c_str(), korvani::appBuendel()->gefunden(), korvani::appBuendel()->sprache().c_str(), korvani::appText("ui.status.off").c_str());
}
#include "KorvaniTuner/UI/Fenster.h"
#include "KorvaniTuner/UI/Vorschauwelt.h"
#include "KorvaniTuner/UI/PopoverView.h"
#include <QImage>
TEST(Dbg, Fenster) {
  uitest::qtStart();
  Vorschauwelt w({});
  PopoverView v(*w.controller);
  v.show();
  BerechtigungenFenster b(*w.controller);
  b.zeigen();
  InfoFenster i;
  i.zeigen();
  // Runs the pending show and layout events before sizes are read and pictures grabbed.
  QApplication::processEvents();
  ASSERT_TRUE(b.fenster());
  ASSERT_TRUE(i.fenster());
  QWidget* bf = b.fenster(); QWidget* inf = i.fenster(); if (bf && inf) printf("b %dx%d i %dx%d\n", bf->width(), bf->height(), inf->width(), inf->height());
  b.fenster()->grab().save("/tmp/tp-berechtigungen.png");
  i.fenster()->grab().save("/tmp/tp-info.png");
  i.fenster()->close();
  QApplication::processEvents();
  EXPECT_FALSE(i.fenster());
}
TEST(Dbg, Legende) {
  uitest::qtStart();
  leistenvorschau({"x", "--leistenvorschau", "/tmp/tp-legende.png"});
}
#include "KorvaniTuner/UI/Abbildner.h"
#include <QFile>
TEST(Dbg, Voll) {
  uitest::qtStart();
  Vorschauwelt::Optionen o;
  o.consent = std::make_shared<korvani::OriginConsent>("/tmp/tp-c.json", 60.0, [] { return std::chrono::system_clock::now(); });
  o.autostartAbgelehnt = true;
  Vorschauwelt w(std::move(o));
  auto& c = *w.controller;
  c.setAutomatic(true);
  c.setSelectedPresetID("963");
  c.setSchalterAn(true);
  // The raw figures are set before virtual time moves on, so anything read during the next 1.5 s
  // already finds them.
  w.kette->roh.lateBlocks = 3; w.kette->roh.peakLoadPermille = 420; w.kette->roh.lateWakeups = 2; w.kette->roh.worstGapMicros = 12500;
  w.kette->roh.inLevelPermille = 500; w.kette->roh.outLevelPermille = 250;
  w.zeit.advance(1.5);
  korvani::TuningAnalyzer::Estimate e; e.a4Hz = 437.2; e.confidence = 0.2;
  w.analysator->melde(e, 1.0);
  w.kette->neuaufbau("Ausgabegerät gewechselt");
  w.zeit.advance(10);
  c.askConsent("https://a-very-long-subdomain.of-some-streaming-player.example.com:8443");
  c.setLaunchAtLogin(true);
  for (auto er : {Erscheinung::hell, Erscheinung::dunkel}) {
    // Each appearance gets a fresh view over the same controller, so the two pictures show the
    // same state.
    PopoverView v(c);
    v.setFixedWidth(320);
    v.setErscheinung(er);
    auto png = Abbildner::png(v, er, 2.0);
    QFile f(er == Erscheinung::hell ? "/tmp/tp-voll-hell.png" : "/tmp/tp-voll-dunkel.png");
    f.open(QIODevice::WriteOnly); f.write(*png);
  }
  // error state
  c.setSchalterAn(false);
  // Set while the switch is off, so that the start caused by switching on again meets this error.
  w.kette->startFehler = "Der Klangserver antwortet nicht (PipeWire nicht erreichbar)";
  c.setSchalterAn(true);
  PopoverView v(c);
  v.setFixedWidth(320);
  auto png = Abbildner::png(v, Erscheinung::hell, 2.0);
  QFile f("/tmp/tp-fehler.png"); f.open(QIODevice::WriteOnly); f.write(*png);
}
