// The tray's delegate over a controller with a silent chain on virtual time:
// the panel is reused within 10 s of closing and built anew after; the item
// stands still under the open panel and catches up when it closes; a web
// page's question opens the panel only for the product's own page.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "KorvaniTuner/UI/AppDelegate.h"
#include "KorvaniTuner/UI/Vorschauwelt.h"
#include "PelmarCore/Anfragepruefung.h"
#include "UITest.h"

namespace {
using namespace korvani;
using namespace korvani::ui;

struct Aufbau {
  std::unique_ptr<Vorschauwelt> welt;
  std::unique_ptr<AppDelegate> delegate;

  Aufbau() {
    // No desktop's session bus: the item must not appear in a real tray.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvani-test");
    uitest::qtStart();
    welt = std::make_unique<Vorschauwelt>(Vorschauwelt::Optionen{});
    delegate = std::make_unique<AppDelegate>(welt->zeit.mainLoop(), AppDelegate::Fenster{});
    delegate->verbinde(welt->controller);
  }
  ~Aufbau() {
    delegate.reset();
    welt.reset();
  }
  PelmarController& c() { return *welt->controller; }
  // Virtual time for the controller and the delegate's timers, then Qt's
  // own events (deferred deletes).
  void vergehe(double s) {
    welt->zeit.advance(s);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
  std::string titel() const { return delegate->zuletzt() ? delegate->zuletzt()->titel : "(none)"; }
};

TEST(AppDelegateTest, PanelIsReusedWithinTenSecondsAndBuiltAnewAfter) {
  Aufbau a;
  EXPECT_EQ(a.delegate->panel(), nullptr);  // made on first use
  a.delegate->statusItemClicked(QPoint(900, 12));
  Panelfenster* erstes = a.delegate->panel();
  ASSERT_NE(erstes, nullptr);
  EXPECT_TRUE(a.delegate->panelOffen());
  EXPECT_EQ(erstes->width(), 320);

  a.delegate->statusItemClicked(QPoint(900, 12));  // a second click closes it
  EXPECT_FALSE(a.delegate->panelOffen());
  // The click that took the focus away (closing it) arrives just after: it
  // does not open the panel again.
  a.vergehe(0.1);
  a.delegate->statusItemClicked(QPoint(900, 12));
  EXPECT_FALSE(a.delegate->panelOffen());
  a.vergehe(9.4);
  a.delegate->statusItemClicked(QPoint(900, 12));
  EXPECT_EQ(a.delegate->panel(), erstes);  // reused
  a.delegate->schliessePanel();
  a.vergehe(9.5);
  EXPECT_EQ(a.delegate->panel(), erstes);
  a.vergehe(0.6);
  EXPECT_EQ(a.delegate->panel(), nullptr);  // released 10 s after closing
  a.delegate->openPopover();
  ASSERT_NE(a.delegate->panel(), nullptr);
  EXPECT_TRUE(a.delegate->panelOffen());
}

TEST(AppDelegateTest, ItemStandsStillUnderTheOpenPanelAndCatchesUpAfter) {
  Aufbau a;
  a.vergehe(0.2);
  EXPECT_EQ(a.titel(), "");  // off
  a.delegate->openPopover();
  a.c().setSelectedPresetID("528");
  a.c().setEnabled(true);
  a.vergehe(0.5);
  EXPECT_EQ(a.titel(), "");  // unchanged while the panel is open
  a.delegate->schliessePanel();
  EXPECT_EQ(a.titel(), " 528");
  EXPECT_EQ(a.delegate->zuletzt()->anweisung,
            Leistenfarbe::anweisung(528.0, Leistenfarbe::Zustand::sicher));
  // Throttled, but current within 100 ms.
  a.c().setSelectedPresetID("432");
  a.vergehe(0.15);
  EXPECT_EQ(a.titel(), " 432");
}

TEST(AppDelegateTest, OnlyTheProductsOwnPageOpensThePanel) {
  Aufbau a;
  a.vergehe(0.2);
  a.c().askConsent("https://player.example");
  EXPECT_FALSE(a.delegate->panelOffen());
  EXPECT_EQ(a.titel(), " ?");  // at once, not only after the throttle
  EXPECT_TRUE(a.delegate->zuletzt()->aufmerksamkeit);
  a.c().answerConsent("https://player.example", false);
  a.vergehe(0.2);
  EXPECT_EQ(a.titel(), "");
  EXPECT_FALSE(a.delegate->zuletzt()->aufmerksamkeit);

  const std::string eigene(EigeneHerkunft::seiten().front());
  a.c().askConsent(eigene);
  EXPECT_TRUE(a.delegate->panelOffen());
}

}  // namespace
