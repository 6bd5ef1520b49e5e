// Writes what the X display shows to a PNG, for a look at Tavlo's windows
// under the Xvfb of tools/bench-peer.sh:
//   DISPLAY=:N tavlo_screen_grab OUT.png
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen || !screen->grabWindow(0).save(QString::fromLocal8Bit(argv[1]), "PNG")) {
    std::fprintf(stderr, "%s: could not grab the screen into %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
