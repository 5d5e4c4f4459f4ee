#include "KorvaniTuner/StatusServer.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <utility>

// Asio's reactor, once inlined here, trips GCC's null-dereference analysis on
// its thread-info pointer, which is never null on the io_context's own thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop

#include "KorvaniTuner/Platform/AsioExecutors.h"
#include "PelmarCore/AppIdentity.h"
#include "PelmarCore/HTTPAnfrage.h"
#include "PelmarCore/Log.h"
#include "PelmarCore/Statusrouten.h"
#include "PelmarCore/TuningPreset.h"

namespace korvani {

namespace {

using asio::ip::tcp;

// One receive takes at most one byte more than a request may have, so a
// request that is too large shows as such after a single read.
constexpr std::size_t kEmpfangBytes = HTTPAnfrage::hoechstensBytes + 1;

// One accepted connection. Owned by the server's table only; every handler
// refers to it weakly, so closing it ends its life. Touched on the queue only.
struct Verbindung {
  Verbindung(tcp::socket s, std::uint64_t n) : nw(std::move(s)), frist(nw.get_executor()), nummer(n) {}
  tcp::socket nw;
  std::string puffer;  // everything received so far
  asio::steady_timer frist;
  bool geschlossen = false;
  std::array<char, kEmpfangBytes> empfang{};
  std::string ausgabe;  // the response while it is being written
  const std::uint64_t nummer;  // order of accept: smaller is older
  // From a complete request until its response is written: the one phase in
  // which the connection is never closed to make room for a new one.
  bool inArbeit = false;
  bool beantwortet = false;  // the response is written; only draining is left
};

// The listener; `aktiv` turns false when it is cancelled or replaced, so a late
// accept completion of an old listener does nothing.
struct Horcher {
  explicit Horcher(asio::io_context& io) : acceptor(io) {}
  tcp::acceptor acceptor;
  bool aktiv = true;
};

// Accept failures that concern one connection, not the listener.
bool voruebergehend(const std::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
         ec == asio::error::try_again || ec == asio::error::would_block || ec == asio::error::interrupted;
}

std::chrono::steady_clock::duration dauer(double sekunden) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(sekunden));
}

}  // namespace

class StatusServer::Kern : public std::enable_shared_from_this<Kern> {
 public:
  Kern(std::shared_ptr<OriginConsent> consent, Optionen optionen)
      : queue_(std::make_unique<platform::AsioSerialQueue>(appScopedName(kStatusQueueSuffix))),
        consent_(std::move(consent)),
        optionen_(optionen) {}

  ~Kern() {
    // The sockets and timers must go while their io_context still exists.
    gehalten_.clear();
    horcher_.reset();
  }

  // ---- main-thread side ----------------------------------------------------------

  void start() {
    queue_->sync([self = shared_from_this()] { self->startAufQueue(); });
  }
  void stop() {
    queue_->sync([self = shared_from_this()] { self->stopAufQueue(); });
  }
  void herunterfahren() {
    queue_->sync([self = shared_from_this()] {
      self->stopAufQueue();
      std::vector<std::shared_ptr<Verbindung>> alle;
      for (auto& [id, v] : self->gehalten_) alle.push_back(v);
      for (auto& v : alle) self->schliesse(v);
    });
  }

  std::uint16_t gebundenerPort() const noexcept { return gebunden_.load(std::memory_order_acquire); }

  Zaehler zaehler() const noexcept {
    Zaehler z;
    z.offen = offenSpiegel_.load(std::memory_order_relaxed);
    z.hoechstensGleichzeitig = hoechstOffen_.load(std::memory_order_relaxed);
    z.angenommen = angenommen_.load(std::memory_order_relaxed);
    z.abgewiesen = abgewiesen_.load(std::memory_order_relaxed);
    z.verdraengt = verdraengt_.load(std::memory_order_relaxed);
    z.empfangeneBytes = empfangen_.load(std::memory_order_relaxed);
    z.beantwortet = beantwortet_.load(std::memory_order_relaxed);
    z.abgelaufen = abgelaufen_.load(std::memory_order_relaxed);
    return z;
  }

  // Guarded by lock_: the values the main thread writes.
  mutable std::mutex lock_;
  StatusPayload current_;
  nlohmann::json diagnoseStand_ = nlohmann::json::object();
  bool fernsteuerungAn_ = false;
  OnConsentNeeded onConsentNeeded_;
  OnProgrammanfrage onProgrammanfrage_;
  OnStimmungSetzen onStimmungSetzen_;

 private:
  // ---- listener (queue) ----------------------------------------------------------

  std::uint16_t wunschport() const { return optionen_.port.value_or(StatusServer::port()); }

  void startAufQueue() {
    {
      std::lock_guard l(lock_);
      sollLaufen_ = true;
      if (neuansatz_) neuansatz_->cancel();
      neuansatz_.reset();
      if (horcher_) return;
    }
    auto h = std::make_shared<Horcher>(queue_->context());
    std::error_code ec;
    const tcp::endpoint ort(asio::ip::address_v4::loopback(), wunschport());
    h->acceptor.open(ort.protocol(), ec);
    // Lets a restarted server bind while closed connections linger in
    // TIME_WAIT; on Linux it never lets two listeners share the port.
    if (!ec) h->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) h->acceptor.bind(ort, ec);
    if (!ec) h->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      logs::statusServer().error("Statusdienst nicht anlegbar: %{public}s", ec.message());
      planeNeuansatz();
      return;
    }
    const std::uint16_t port = h->acceptor.local_endpoint(ec).port();
    {
      std::lock_guard l(lock_);
      horcher_ = h;
    }
    gebunden_.store(port, std::memory_order_release);
    logs::statusServer().info("Statusdienst auf 127.0.0.1:%{public}hu", port);
    nimmAn(h);
  }

  void stopAufQueue() {
    std::shared_ptr<Horcher> h;
    {
      std::lock_guard l(lock_);
      sollLaufen_ = false;
      if (neuansatz_) neuansatz_->cancel();
      neuansatz_.reset();
      h = std::move(horcher_);
      horcher_.reset();
    }
    if (h) schliesseHorcher(*h);
  }

  void schliesseHorcher(Horcher& h) {
    h.aktiv = false;
    std::error_code ign;
    h.acceptor.close(ign);
    gebunden_.store(0, std::memory_order_release);
  }

  void gefallen(const std::shared_ptr<Horcher>& h) {
    {
      std::lock_guard l(lock_);
      if (horcher_ == h) horcher_.reset();
    }
    if (h->aktiv) schliesseHorcher(*h);
    planeNeuansatz();
  }

  void planeNeuansatz() {
    std::lock_guard l(lock_);
    if (!sollLaufen_ || neuansatz_) return;
    neuansatz_ = queue_->after(optionen_.neuansatzSekunden, [w = weak_from_this()] {
      auto self = w.lock();
      if (!self) return;
      bool soll = false;
      {
        std::lock_guard l2(self->lock_);
        self->neuansatz_.reset();
        soll = self->sollLaufen_;
      }
      if (soll) self->startAufQueue();
    });
  }

  void nimmAn(const std::shared_ptr<Horcher>& h) {
    h->acceptor.async_accept([w = weak_from_this(), h](std::error_code ec, tcp::socket s) {
      auto self = w.lock();
      if (!self || !h->aktiv) return;
      if (ec && !voruebergehend(ec)) {
        logs::statusServer().error("Statusdienst nicht gestartet: %{public}s", ec.message());
        self->gefallen(h);
        return;
      }
      if (!ec) self->accept(std::move(s));
      self->nimmAn(h);
    });
  }

  // ---- connections (queue) -------------------------------------------------------

  void accept(tcp::socket s) {
    if (offen_ >= optionen_.hoechstensOffen) {
      // Full: the oldest connection that is not being answered (still sending
      // its request, or answered and draining) gives way, so a local program
      // holding half-sent requests cannot lock every other caller out. Only
      // when none can give way is the new one refused.
      if (auto aelteste = aeltesteVerdraengbare()) {
        verdraengt_.fetch_add(1, std::memory_order_relaxed);
        schliesse(aelteste);
      } else {
        abgewiesen_.fetch_add(1, std::memory_order_relaxed);  // counted before the peer can see the close
        std::error_code ign;
        s.close(ign);
        return;
      }
    }
    ++offen_;
    offenSpiegel_.store(offen_, std::memory_order_relaxed);
    if (offen_ > hoechstOffen_.load(std::memory_order_relaxed)) hoechstOffen_.store(offen_, std::memory_order_relaxed);
    angenommen_.fetch_add(1, std::memory_order_relaxed);

    auto v = std::make_shared<Verbindung>(std::move(s), naechsteNummer_++);
    gehalten_.emplace(v.get(), v);
    std::weak_ptr<Verbindung> wv = v;
    v->frist.expires_after(dauer(optionen_.fristSekunden));
    v->frist.async_wait([w = weak_from_this(), wv](const std::error_code& ec) {
      if (ec) return;
      auto self = w.lock();
      auto vv = wv.lock();
      if (!self || !vv || vv->geschlossen) return;
      self->abgelaufen_.fetch_add(1, std::memory_order_relaxed);
      self->schliesse(vv);
    });
    empfange(v);
  }

  // A connection whose input waits unread may hold a complete request the read
  // loop has not seen yet: it keeps its place too.
  std::shared_ptr<Verbindung> aeltesteVerdraengbare() const {
    std::shared_ptr<Verbindung> a;
    for (const auto& [id, v] : gehalten_) {
      if (v->geschlossen || v->inArbeit) continue;
      if (a && v->nummer > a->nummer) continue;
      if (!v->beantwortet) {
        std::error_code ec;
        if (v->nw.available(ec) > 0 || ec) continue;
      }
      a = v;
    }
    return a;
  }

  void empfange(const std::shared_ptr<Verbindung>& v) {
    v->nw.async_read_some(asio::buffer(v->empfang),
                          [w = weak_from_this(), wv = std::weak_ptr<Verbindung>(v)](std::error_code ec, std::size_t n) {
                            auto self = w.lock();
                            auto vv = wv.lock();
                            if (!self || !vv) return;
                            try {
                              self->lies(vv, ec, n);
                            } catch (const std::exception& e) {
                              logs::statusServer().error("Anfrage nicht gelesen: %{public}s", e.what());
                              self->schliesse(vv);
                            }
                          });
  }

  void lies(const std::shared_ptr<Verbindung>& v, const std::error_code& ec, std::size_t n) {
    if (v->geschlossen) return;
    v->puffer.append(v->empfang.data(), n);
    empfangen_.fetch_add(n, std::memory_order_relaxed);
    const bool peerFertig = ec == asio::error::eof;
    if (ec && !peerFertig) {
      schliesse(v);
      return;
    }
    HTTPAnfrage::Ergebnis e = HTTPAnfrage::lies(v->puffer, HTTPAnfrage::hoechstensBytes);
    switch (e.art) {
      case HTTPAnfrage::Ergebnis::Art::fertig:
        v->inArbeit = true;
        antworte(*e.anfrage, v);
        return;
      case HTTPAnfrage::Ergebnis::Art::zuGross:
        v->inArbeit = true;
        sende(v, HTTPAntwort{std::string(Statusrouten::kZuGross), std::nullopt, std::nullopt});
        return;
      case HTTPAnfrage::Ergebnis::Art::unvollstaendig:
        if (peerFertig) {
          schliesse(v);
        } else {
          empfange(v);
        }
        return;
    }
  }

  // The routing step: every complete request goes through Statusrouten.
  void antworte(const HTTPAnfrage& anfrage, const std::shared_ptr<Verbindung>& v) {
    try {
      Routenumfeld u;
      u.port = gebundenerPort();
      u.einwilligung = [this](const std::optional<std::string>& origin) {
        return consent_ ? consent_->evaluate(origin) : OriginConsent::Outcome::refuse();
      };
      u.aktuellerStand = [this] {
        std::lock_guard l(lock_);
        return current_;
      };
      u.diagnoseStand = [this] {
        std::lock_guard l(lock_);
        return diagnoseStand_;
      };
      u.fernsteuerungAn = [this] {
        std::lock_guard l(lock_);
        return fernsteuerungAn_;
      };
      OnStimmungSetzen ausfuehrer;
      OnProgrammanfrage programmanfrage;
      OnConsentNeeded fragen;
      {
        std::lock_guard l(lock_);
        ausfuehrer = onStimmungSetzen_;
        programmanfrage = onProgrammanfrage_;
        fragen = onConsentNeeded_;
      }
      u.ausfuehrerDa = static_cast<bool>(ausfuehrer);
      u.presetBekannt = [](const std::string& id) { return TuningPreset::preset(id).has_value(); };

      Routenentscheid r = Statusrouten::entscheide(anfrage, u);
      if (r.programmanfrage && programmanfrage) rufe("onProgrammanfrage", [&] { programmanfrage(); });
      if (r.einwilligungErfragen && fragen) rufe("onConsentNeeded", [&] { fragen(*r.einwilligungErfragen); });
      if (r.antwort) {
        sende(v, *r.antwort);
      } else if (r.befehl) {
        fuehreAus(std::move(ausfuehrer), *r.befehl, v);
      } else {
        schliesse(v);
      }
    } catch (const std::exception& e) {
      logs::statusServer().error("Anfrage nicht beantwortet: %{public}s", e.what());
      schliesse(v);
    }
  }

  // A callback's exception must not end the queue's thread.
  template <class F>
  static void rufe(const char* name, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      logs::statusServer().error("%{public}s warf: %{public}s", name, e.what());
    } catch (...) {
      logs::statusServer().error("%{public}s warf", name);
    }
  }

  void fuehreAus(OnStimmungSetzen ausfuehrer, const Stimmungsbefehl& befehl, const std::shared_ptr<Verbindung>& v) {
    auto einmal = std::make_shared<std::atomic<bool>>(false);
    Vollendung fertig = [w = weak_from_this(), wv = std::weak_ptr<Verbindung>(v), einmal](Befehlsantwort a) {
      if (einmal->exchange(true)) return;  // a second completion is ignored
      auto self = w.lock();
      if (!self) return;
      self->queue_->async([w, wv, a = std::move(a)] {
        auto s = w.lock();
        auto vv = wv.lock();
        // Past the deadline the record is gone: the answer is dropped.
        if (!s || !vv || vv->geschlossen) return;
        s->sende(vv, Statusrouten::antwortAuf(a));
      });
    };
    rufe("onStimmungSetzen", [&] { ausfuehrer(befehl, std::move(fertig)); });
  }

  void sende(const std::shared_ptr<Verbindung>& v, const HTTPAntwort& antwort) {
    if (v->geschlossen) return;
    v->ausgabe = antwort.bytes();
    asio::async_write(v->nw, asio::buffer(v->ausgabe),
                      [w = weak_from_this(), wv = std::weak_ptr<Verbindung>(v)](std::error_code ec, std::size_t) {
                        auto self = w.lock();
                        auto vv = wv.lock();
                        if (!self || !vv || vv->geschlossen) return;
                        if (ec) {
                          self->schliesse(vv);
                          return;
                        }
                        self->beantwortet_.fetch_add(1, std::memory_order_relaxed);
                        vv->inArbeit = false;  // answered: draining may give way to a new connection
                        vv->beantwortet = true;
                        self->klingeAus(vv);
                      });
  }

  // After the response: closing a socket that still holds unread input makes
  // the kernel reset the connection and drop the response before the peer read
  // it (a 413 to a client still sending, bytes beyond Content-Length). Then the
  // sending side is shut and the rest is read and discarded until the peer
  // closes or the deadline passes; otherwise the connection closes at once.
  void klingeAus(const std::shared_ptr<Verbindung>& v) {
    std::error_code ec;
    const std::size_t wartend = v->nw.available(ec);
    if (ec || wartend == 0) {
      schliesse(v);
      return;
    }
    v->nw.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      schliesse(v);
      return;
    }
    verwirf(v);
  }

  void verwirf(const std::shared_ptr<Verbindung>& v) {
    v->nw.async_read_some(asio::buffer(v->empfang),
                          [w = weak_from_this(), wv = std::weak_ptr<Verbindung>(v)](std::error_code ec, std::size_t n) {
                            auto self = w.lock();
                            auto vv = wv.lock();
                            if (!self || !vv || vv->geschlossen) return;
                            self->empfangen_.fetch_add(n, std::memory_order_relaxed);
                            if (ec) {
                              self->schliesse(vv);
                            } else {
                              self->verwirf(vv);
                            }
                          });
  }

  // Idempotent: the deadline, the read loop and the write completion may all
  // race to close a connection.
  void schliesse(const std::shared_ptr<Verbindung>& v) {
    if (v->geschlossen) return;
    v->geschlossen = true;
    v->frist.cancel();
    --offen_;
    offenSpiegel_.store(offen_, std::memory_order_relaxed);
    std::error_code ign;
    v->nw.close(ign);
    gehalten_.erase(v.get());  // may release the record: nothing of it is used below
  }

  std::unique_ptr<platform::AsioSerialQueue> queue_;  // first: outlives every socket below
  const std::shared_ptr<OriginConsent> consent_;
  const Optionen optionen_;

  // Guarded by lock_ (together with the served values above).
  bool sollLaufen_ = false;
  std::optional<TimerHandle> neuansatz_;
  std::shared_ptr<Horcher> horcher_;

  // Queue only.
  int offen_ = 0;
  std::uint64_t naechsteNummer_ = 0;
  std::unordered_map<const Verbindung*, std::shared_ptr<Verbindung>> gehalten_;

  // Mirrors for readers on other threads.
  std::atomic<std::uint16_t> gebunden_{0};
  std::atomic<int> offenSpiegel_{0};
  std::atomic<int> hoechstOffen_{0};
  std::atomic<std::uint64_t> angenommen_{0};
  std::atomic<std::uint64_t> abgewiesen_{0};
  std::atomic<std::uint64_t> verdraengt_{0};
  std::atomic<std::uint64_t> empfangen_{0};
  std::atomic<std::uint64_t> beantwortet_{0};
  std::atomic<std::uint64_t> abgelaufen_{0};
};

// ---- public surface ----------------------------------------------------------------

StatusServer::StatusServer(std::shared_ptr<OriginConsent> consent) : StatusServer(std::move(consent), Optionen{}) {}

StatusServer::StatusServer(std::shared_ptr<OriginConsent> consent, Optionen optionen)
    : kern_(std::make_shared<Kern>(std::move(consent), optionen)) {}

StatusServer::~StatusServer() {
  try {
    kern_->herunterfahren();
  } catch (...) {
  }
}

std::uint16_t StatusServer::port() {
  static const std::uint16_t p = Statusport::ausUmgebungswert(std::getenv("KORVANI_STATUS_PORT"));
  return p;
}

void StatusServer::start() { kern_->start(); }
void StatusServer::stop() { kern_->stop(); }
std::uint16_t StatusServer::gebundenerPort() const { return kern_->gebundenerPort(); }
StatusServer::Zaehler StatusServer::zaehler() const { return kern_->zaehler(); }

void StatusServer::updatePayload(StatusPayload payload) {
  std::lock_guard l(kern_->lock_);
  kern_->current_ = std::move(payload);
}

StatusPayload StatusServer::current() const {
  std::lock_guard l(kern_->lock_);
  return kern_->current_;
}

void StatusServer::updateDiagnose(const nlohmann::json& werte) {
  nlohmann::json sauber = JSONBereinigung::bereinige(werte);
  if (!sauber.is_object()) sauber = nlohmann::json::object();
  std::lock_guard l(kern_->lock_);
  kern_->diagnoseStand_ = std::move(sauber);
}

void StatusServer::setFernsteuerungAn(bool an) {
  std::lock_guard l(kern_->lock_);
  kern_->fernsteuerungAn_ = an;
}

bool StatusServer::fernsteuerungAn() const {
  std::lock_guard l(kern_->lock_);
  return kern_->fernsteuerungAn_;
}

void StatusServer::onConsentNeeded(OnConsentNeeded f) {
  std::lock_guard l(kern_->lock_);
  kern_->onConsentNeeded_ = std::move(f);
}

void StatusServer::onProgrammanfrage(OnProgrammanfrage f) {
  std::lock_guard l(kern_->lock_);
  kern_->onProgrammanfrage_ = std::move(f);
}

void StatusServer::onStimmungSetzen(OnStimmungSetzen f) {
  std::lock_guard l(kern_->lock_);
  kern_->onStimmungSetzen_ = std::move(f);
}

StatusServer::OnStimmungSetzen StatusServer::aufHauptschleife(
    MainLoop& hauptschleife, std::function<Befehlsantwort(const Stimmungsbefehl&)> fuehreAus) {
  return [&hauptschleife, fuehreAus = std::move(fuehreAus)](const Stimmungsbefehl& befehl, Vollendung fertig) {
    hauptschleife.post([fuehreAus, befehl, fertig = std::move(fertig)] {
      Befehlsantwort a = Befehlsantwort::unmoeglich("Der Dedid ist nicht bereit.");
      // The completion must come exactly once, also when the executor fails.
      try {
        if (fuehreAus) a = fuehreAus(befehl);
      } catch (const std::exception& e) {
        logs::statusServer().error("Befehl fehlgeschlagen: %{public}s", e.what());
      }
      fertig(std::move(a));
    });
  };
}

}  // namespace korvani
