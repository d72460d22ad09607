// Lumenvault's desktop program: picks the user's language and starts the controller.
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <cstdlib>

#include "appcontroller.h"

namespace {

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
  QTranslator qtTranslator;  // Qt's own texts (dialog buttons) in the same language
  app.language = pickLanguage(QLocale::system().uiLanguages(), [&](const QString &code) {
    if (!translator.load(QStringLiteral(":/%1.qm").arg(code))) return false;
    QCoreApplication::installTranslator(&translator);
    if (qtTranslator.load(QStringLiteral("qtbase_") + code,
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(&qtTranslator);
    return true;
  });
  return app.run(QCoreApplication::arguments().mid(1));
}
