// The two preview modes of the command line, rendered off screen without a
// display and without touching the user's settings:
//   korvani-tuner --kartenvorschau <path> [--vertreten <name>]
//       the panel as a card, light and dark ("-hell" and "-dunkel" replace
//       ".png" in the path);
//   korvani-tuner --leistenvorschau <path>
//       the tray icon legend: every preset on three bars, and the four states.
// `args` are the program's arguments (the program name first). Each returns
// the exit status: 0 on success, otherwise the number of failed images
// (the card) or 1 (the legend). Each makes its own QApplication on the
// "offscreen" platform when none exists yet. Main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <optional>

namespace korvani::ui {

// The path after the mode word, or none when the mode does not apply (the
// word is absent or is the last argument).
[[nodiscard]] std::optional<QString> vorschauPfad(const QStringList& args, const QString& modus);

int kartenvorschau(const QStringList& args);
int leistenvorschau(const QStringList& args);

}  // namespace korvani::ui
