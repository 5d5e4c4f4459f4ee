// The supervision decisions and the per-second bookkeeping around them,
// driven on plain numbers: what the controller records, when it rebuilds,
// when it gives up and how long it waits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "PelmarCore/Ruhe.h"
#include "PelmarCore/Wachhund.h"

using korvani::Aufsicht;
using korvani::Neuaufbau;
using korvani::Neustartplan;
using korvani::Ruhe;
using korvani::Wachhund;
using korvani::Wiederversuch;
using S = Wachhund::Schritt;

// The rows fix an order of precedence. A lost tap decides first, by its own count of losses; then
// a moving counter means carry on, whatever the other counts say; only a standing counter with
// other sound and no rest reaches the tick and rebuild limits.
TEST(Wachhund, DecisionTable) {
  struct Row {
    bool tapLebt, steht;
    int verlorene;
    bool andere, ruht;
    int ticks, neuaufbauten;
    S expected;
  };
  // Neighbouring rows sit on both sides of each limit: 2 and 3 lost taps, 2 and 3 ticks, 2 and 3
  // rebuilds. Changing a threshold in the decision should turn at least one of them red.
  const Row rows[] = {
      {false, false, 1, false, false, 0, 0, S::neuAufbauen},  // a lost tap outranks everything
      {false, true, 2, true, false, 5, 5, S::neuAufbauen},
      {false, false, 3, false, false, 0, 0, S::aufgeben},
      {false, false, 7, false, false, 0, 0, S::aufgeben},
      {true, false, 0, true, false, 9, 9, S::weiter},         // audio flows
      {true, true, 0, true, false, 0, 0, S::abwarten},
      {true, true, 0, true, false, 2, 0, S::abwarten},
      {true, true, 0, true, false, 3, 0, S::neuAufbauen},     // third silent second
      {true, true, 0, true, false, 3, 2, S::neuAufbauen},
      {true, true, 0, true, false, 3, 3, S::aufgeben},        // fourth stall after three rebuilds
      {true, true, 0, true, true, 9, 9, S::abwarten},         // resting: the counter may stand
      {true, true, 0, false, false, 9, 9, S::abwarten},       // nothing plays
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "tap " << r.tapLebt << " steht " << r.steht << " verloren " << r.verlorene
                                    << " andere " << r.andere << " ruht " << r.ruht << " ticks " << r.ticks
                                    << " neuaufbauten " << r.neuaufbauten);
    EXPECT_EQ(Wachhund::entscheide(r.tapLebt, r.steht, r.verlorene, r.andere, r.ruht, r.ticks, r.neuaufbauten),
              r.expected);
  }
}

TEST(Neuaufbau, WaitTable) {
  // Attempts 1 to 4 double the wait from 0.5 s to 4 s. Any number outside that range, zero and
  // negatives included, yields no wait, which the caller takes as the signal to give up.
  const std::pair<int, std::optional<double>> rows[] = {
      {-1, std::nullopt}, {0, std::nullopt}, {1, 0.5}, {2, 1.0}, {3, 2.0}, {4, 4.0}, {5, std::nullopt}, {99, std::nullopt}};
  for (const auto& [n, expected] : rows) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Neuaufbau::wartezeit(n), expected);
  }
}

TEST(Wiederversuch, BackoffAndRetryCountTables) {
  // The gap is 30 s doubled n times and capped at 900 s: n = 4 gives 480, and n = 5 would give 960
  // and is cut. Negative n counts as 0. The rows for 31 and 1 << 30 guard against computing the
  // power with an int shift, which is undefined for such counts.
  const std::pair<int, double> abstand[] = {{-5, 30}, {0, 30}, {1, 60}, {2, 120}, {3, 240}, {4, 480},
                                            {5, 900}, {6, 900}, {30, 900}, {31, 900}, {1 << 30, 900}};
  for (const auto& [n, expected] : abstand) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Wiederversuch::abstand(n), expected);
  }
  constexpr double inf = std::numeric_limits<double>::infinity();
  // The steps lie at the running sums of the gaps: 30, 30 + 60 = 90, 90 + 120 = 210, then 450,
  // 930, 1830 and 2730, with each boundary belonging to the higher count. NaN and negative
  // durations give 0. Huge and infinite ones must be clamped before conversion, because casting an
  // out-of-range double to int is undefined.
  const std::pair<double, int> versuche[] = {
      {-1, 0}, {0, 0}, {29.99, 0}, {30, 1}, {89.99, 1}, {90, 2}, {209.9, 2}, {210, 3}, {450, 4},
      {930, 5}, {1829.9, 5}, {1830, 6}, {2729.9, 6}, {2730, 7},
      {std::nan(""), 0}, {-inf, 0},
      {inf, std::numeric_limits<int>::max()}, {1e300, std::numeric_limits<int>::max()}};
  for (const auto& [d, expected] : versuche) {
    SCOPED_TRACE(d);
    EXPECT_EQ(Wiederversuch::versucheIn(d), expected);
  }
}

TEST(Wiederversuch, ClosedFormMatchesTheSumDefinition) {
  // The definition: the smallest i ≥ 1 with d < 30 + abstand(1) + … + abstand(i).
  for (double d = 30; d < 20000; d += 7.25) {
    // For d = 95.25 the sum starts at 30 + 60 = 90, which is not above d, so i becomes 2 and the
    // sum 210, and the expected count is 2. The step of 7.25 is exact in binary, so d gathers no
    // rounding error along the loop.
    int i = 1;
    double summe = 30 + Wiederversuch::abstand(1);
    while (!(d < summe)) summe += Wiederversuch::abstand(++i);
    ASSERT_EQ(Wiederversuch::versucheIn(d), i) << d;
  }
}

TEST(Ruhe, DecisionTable) {
  struct Row {
    bool ruht, andere;
    double still;
    Ruhe::Schritt expected;
  };
  // Sleep begins at exactly 60 quiet seconds and only while nothing else plays. Once resting, the
  // length of the silence no longer matters and only other sound wakes it. NaN must lead to no
  // change, so the comparison has to be one that fails for NaN.
  const Row rows[] = {
      {false, false, 59.999, Ruhe::Schritt::bleiben},
      {false, false, 60, Ruhe::Schritt::einschlafen},
      {false, false, 3600, Ruhe::Schritt::einschlafen},
      {false, true, 3600, Ruhe::Schritt::bleiben},
      {false, false, std::nan(""), Ruhe::Schritt::bleiben},
      {true, true, 0, Ruhe::Schritt::aufwachen},
      {true, false, 0, Ruhe::Schritt::bleiben},
      {true, false, 500, Ruhe::Schritt::bleiben},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.ruht << " " << r.andere << " " << r.still);
    EXPECT_EQ(Ruhe::entscheide(r.ruht, r.andere, r.still), r.expected);
  }
}

// The per-second look as the controller runs it: records what Aufsicht says,
// reads the device when asked, and rebuilds (a new chain restarts polling).
struct Kontrollschleife {
  // Tests read and preset the counters in here directly, so its state carries from one call of
  // `sekunde` to the next.
  Aufsicht aufsicht;
  std::vector<std::string> log;
  std::vector<std::string> neustarts;
  int aufgaben = 0;

  // The order follows the expected logs: the entry of the look comes first, then the device
  // finding, then the restart, and a give-up last. Swapping the steps would change the sequences
  // compared below.
  S sekunde(const Aufsicht::Blick& b) {
    const Aufsicht::Folge f = aufsicht.blicke(b);
    if (f.eintrag) log.push_back(*f.eintrag);
    if (f.geraetBefragen) log.push_back(Wachhund::stummEintrag(true));
    if (f.neustartGrund) {
      neustarts.push_back(*f.neustartGrund);
      // A rebuild is followed by this call at once, as a new chain would make it. The stall test
      // then expects two waiting looks before the next rebuild, while the number of rebuilds goes
      // on counting across the call.
      aufsicht.pollingBegonnen();
    }
    if (f.schritt == S::aufgeben) {
      ++aufgaben;
      log.emplace_back(Aufsicht::textAufgegeben);
      // `aufgegeben()` is not a plain getter: it returns the wait until the next try and moves the
      // backoff on, so it may be called just once per give-up.
      log.push_back(Wiederversuch::naechsterEintrag(aufsicht.aufgegeben()));
    }
    return f.schritt;
  }
};

TEST(Aufsicht, SilentStallWaitsRebuildsThreeTimesThenGivesUp) {
  Kontrollschleife k;
  const Aufsicht::Blick stumm{.laeuft = true, .tapAntwortet = true, .frames = 0, .ruht = false, .andereSpielen = true};
  std::vector<S> schritte;
  // Twelve looks make four rounds of three. Looks 3, 6 and 9 rebuild, and look 12 gives up because
  // three rebuilds have been used.
  for (int i = 0; i < 12; ++i) schritte.push_back(k.sekunde(stumm));

  const std::vector<S> expected = {S::abwarten, S::abwarten, S::neuAufbauen, S::abwarten,
                                   S::abwarten, S::neuAufbauen, S::abwarten, S::abwarten,
                                   S::neuAufbauen, S::abwarten, S::abwarten, S::aufgeben};
  EXPECT_EQ(schritte, expected);
  const std::vector<std::string> log = {
      "Nichts zu hoeren — warte",  // once for the whole quiet spell
      "Stumm trotz Ton — Geraet meldet: laeuft",
      "Stumm trotz Ton — Geraet meldet: laeuft",
      "Stumm trotz Ton — Geraet meldet: laeuft",
      "Aufgegeben — Umstimmung abgeschaltet",
      "Naechster Versuch in 30 s",
  };
  EXPECT_EQ(k.log, log);
  // The give-up is no restart, so the fourth stall adds neither a reason here nor a device finding
  // to the log.
  EXPECT_EQ(k.neustarts, std::vector<std::string>(3, "Stumm trotz Ton"));
  // Giving up clears the rebuild count, so a later try has all three rebuilds again.
  EXPECT_EQ(k.aufsicht.stallNeuaufbauten, 0);
}

TEST(Aufsicht, FlowingAudioResetsTheStallSpell) {
  Kontrollschleife k;
  Aufsicht::Blick b{.laeuft = true, .tapAntwortet = true, .frames = 0, .ruht = false, .andereSpielen = true};
  for (int i = 0; i < 3; ++i) k.sekunde(b);  // one rebuild
  // Preset by hand, since reaching four failed tries through looks alone would take many rounds.
  // The next moving counter has to clear it.
  k.aufsicht.vergeblicheVersuche = 4;
  ASSERT_EQ(k.aufsicht.stallNeuaufbauten, 1);
  ASSERT_TRUE(k.aufsicht.stilleGemeldet);

  // What counts is the change since the previous look, not the value: going from 0 to 512 means
  // audio flowed, and the second look at 512 below is a standstill again.
  b.frames = 512;  // the counter moved once
  EXPECT_EQ(k.sekunde(b), S::weiter);
  EXPECT_EQ(k.aufsicht.stallNeuaufbauten, 0);
  EXPECT_EQ(k.aufsicht.vergeblicheVersuche, 0);
  EXPECT_FALSE(k.aufsicht.stilleGemeldet);

  k.sekunde(b);  // stands again: a new quiet spell is reported again
  EXPECT_EQ(k.log.back(), "Nichts zu hoeren — warte");
}

TEST(Aufsicht, StandingCounterWithoutOtherSoundNeverRebuilds) {
  Kontrollschleife k;
  const Aufsicht::Blick still{.laeuft = true, .tapAntwortet = true, .frames = 0, .ruht = false, .andereSpielen = false};
  // Five minutes of standstill stay harmless because nothing else plays, and the single log entry
  // shows that waiting is reported per spell and not per second.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(k.sekunde(still), S::abwarten);
  EXPECT_EQ(k.log, std::vector<std::string>{"Nichts zu hoeren — warte"});
  // Resting is no stall either.
  const Aufsicht::Blick ruhend{.laeuft = true, .tapAntwortet = true, .frames = 0, .ruht = true, .andereSpielen = true};
  // The same loop goes on, so its 300 seconds of standstill are already behind it. Other sound now
  // plays, and resting alone has to hold back the rebuild.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(k.sekunde(ruhend), S::abwarten);
  EXPECT_TRUE(k.neustarts.empty());
}

TEST(Aufsicht, LostTapRecordsOnceAndGivesUpOnTheThirdLook) {
  Kontrollschleife k;
  const Aufsicht::Blick verloren{.laeuft = true, .tapAntwortet = false, .frames = 0, .ruht = false, .andereSpielen = true};
  EXPECT_EQ(k.sekunde(verloren), S::neuAufbauen);
  EXPECT_EQ(k.sekunde(verloren), S::neuAufbauen);
  EXPECT_EQ(k.sekunde(verloren), S::aufgeben);
  // Two rebuilds leave a single "Tap verloren" entry, because only the first loss is logged, while
  // both restarts still carry the reason.
  EXPECT_EQ(k.log, (std::vector<std::string>{"Tap verloren", "Aufgegeben — Umstimmung abgeschaltet",
                                             "Naechster Versuch in 30 s"}));
  EXPECT_EQ(k.neustarts, std::vector<std::string>(2, "Tap verloren"));
  // A chain that does not run counts as a living tap.
  EXPECT_EQ(k.aufsicht.verloreneTaps, 0);
  // With `laeuft` false the missing answer of the tap must not be counted; otherwise a chain that
  // is switched off would run into the give-up.
  const Aufsicht::Blick aus{.laeuft = false, .tapAntwortet = false, .frames = 0, .ruht = false, .andereSpielen = false};
  k.sekunde(aus);
  EXPECT_EQ(k.aufsicht.verloreneTaps, 0);
}

TEST(Aufsicht, DeviceFindings) {
  EXPECT_EQ(Wachhund::stummEintrag(true), "Stumm trotz Ton — Geraet meldet: laeuft");
  EXPECT_EQ(Wachhund::stummEintrag(false), "Stumm trotz Ton — Geraet meldet: steht");
  EXPECT_EQ(Wachhund::stummEintrag(std::nullopt), "Stumm trotz Ton — Geraet antwortet nicht");
}

TEST(Aufsicht, FiveFailedAutomaticStartsWaitFourTimesThenGiveUpFor30s) {
  Aufsicht a;
  std::vector<std::string> log;
  for (int i = 0; i < 5; ++i) {
    // Failures 1 to 4 return a wait. The fifth returns nothing, and that is when the longer
    // backoff of `aufgegeben()` takes over.
    if (const auto w = a.startMisslungen()) {
      log.push_back(Neuaufbau::misslungenEintrag(*w));
    } else {
      log.emplace_back(Aufsicht::textAufgegeben);
      log.push_back(Wiederversuch::naechsterEintrag(a.aufgegeben()));
    }
  }
  const std::vector<std::string> expected = {
      "Neuaufbau misslungen — erneut in 0.5 s", "Neuaufbau misslungen — erneut in 1.0 s",
      "Neuaufbau misslungen — erneut in 2.0 s", "Neuaufbau misslungen — erneut in 4.0 s",
      "Aufgegeben — Umstimmung abgeschaltet",   "Naechster Versuch in 30 s"};
  EXPECT_EQ(log, expected);
  EXPECT_EQ(a.neuaufbauFehlversuche, 0);  // the next round starts from the first wait

  // Give-ups without a working spell in between back off further.
  std::vector<double> waits;
  // The loop above has already used the first gap of 30 s, so these six calls continue at 60 s and
  // reach the cap of 900 s with the fifth.
  for (int i = 0; i < 6; ++i) waits.push_back(a.aufgegeben());
  EXPECT_EQ(waits, (std::vector<double>{60, 120, 240, 480, 900, 900}));
}

TEST(Neustartplan, TwoReasonsWithinTheFirstDelayGiveOneRestart) {
  // A virtual main queue: steps planned with their due time and generation.
  struct Termin {
    double faellig;
    std::uint64_t generation;
    int schritt;  // 1: tear down, 2: start
    std::string grund;
  };
  Neustartplan plan;
  std::vector<Termin> queue;
  std::vector<std::string> abgerissen, gestartet;
  // `plane()` hands out a new generation and makes the earlier ones stale, so planning a restart
  // cancels a pending one without touching the queue.
  const auto planeNeustart = [&](double jetzt, const std::string& grund) {
    queue.push_back({jetzt + Neustartplan::ersterSchrittSekunden, plan.plane(), 1, grund});
  };

  planeNeustart(0.0, "Ausgabegerät gewechselt");
  planeNeustart(0.3, "Samplerate geändert");
  // The loop goes by index and copies the entry because the body appends to the queue, which may
  // move its storage and would invalidate iterators and references.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const Termin t = queue[i];  // steps are planned in due order here
    // The step planned at 0.0 s is dropped here, because the reason at 0.3 s took a newer
    // generation before either step ran.
    if (!plan.giltNoch(t.generation)) continue;
    if (t.schritt == 1) {
      abgerissen.push_back(t.grund);
      // The start gets a generation of its own, so a further reason arriving between tear-down and
      // start would cancel this start too.
      queue.push_back({t.faellig + Neustartplan::zweiterSchrittSekunden, plan.plane(), 2, t.grund});
    } else {
      gestartet.push_back(t.grund);
    }
  }
  EXPECT_EQ(abgerissen, std::vector<std::string>{"Samplerate geändert"});
  EXPECT_EQ(gestartet, std::vector<std::string>{"Samplerate geändert"});
}

TEST(Ruhe, RestsAfter60QuietSecondsAndOneSecondOfSoundStartsOver) {
  Ruhe::Uhr uhr;
  std::vector<int> einschlafen;
  for (int t = 100; t <= 200; ++t) {
    const bool andere = t == 130;  // one second of sound within the spell
    // The clock is told "not resting" on every call, even after it has asked for sleep, so the
    // request may repeat. For that reason only the first hit is compared.
    if (uhr.pruefe(false, andere, t) == Ruhe::Schritt::einschlafen) einschlafen.push_back(t);
  }
  // Quiet from 100 would rest at 160; the sound at 130 starts it again at 131.
  ASSERT_FALSE(einschlafen.empty());
  // The sound at 130 ends the first spell and the new one starts at 131, so 131 + 60 = 191.
  EXPECT_EQ(einschlafen.front(), 191);

  Ruhe::Uhr frisch;
  // The first quiet look at t = 0 starts the spell, so t = 59 is still too early and t = 60 is the
  // first that qualifies.
  for (int t = 0; t < 60; ++t) ASSERT_EQ(frisch.pruefe(false, false, t), Ruhe::Schritt::bleiben) << t;
  EXPECT_EQ(frisch.pruefe(false, false, 60), Ruhe::Schritt::einschlafen);
  EXPECT_EQ(frisch.pruefe(true, true, 61), Ruhe::Schritt::aufwachen);
  // Waking drops the start of the spell; if it stayed, the next quiet second would be measured
  // from the old start and lead straight back to sleep.
  EXPECT_FALSE(frisch.stillSeit.has_value());
  EXPECT_EQ(Ruhe::aufgewachtEintrag(Ruhe::wieTonErkannt), "Aufgewacht — Ton erkannt");
  EXPECT_EQ(Ruhe::aufgewachtEintrag(Ruhe::wieSekuendlicherBlick), "Aufgewacht — beim sekündlichen Blick");
}
