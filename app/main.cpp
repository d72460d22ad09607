// Lumenvault's desktop program: picks the user's language and starts the controller.
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>

#include "appcontroller.h"

namespace {

// A display counts as found when QT_QPA_PLATFORM, DISPLAY or WAYLAND_DISPLAY is set; empty values
// count as unset.
bool has_display() {
  const char *platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform) return true;
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char *value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (!has_display()) {
    std::fprintf(stderr,
                 "lumenvault: no display found; the command-line tool works without one: "
                 "./run --cli --help\n");
    return 1;
  }
  AppController app(argc, argv);
  QTranslator translator;
  QTranslator qtTranslator;
  // pickLanguage gets the system's preferred languages and a function that tries to install the
  // translations for one code. Its result is kept in app.language.
  app.language = pickLanguage(QLocale::system().uiLanguages(), [&](const QString &code) {
    return installTranslations(code, translator, qtTranslator);
  });
  return app.run(QCoreApplication::arguments().mid(1));
}
