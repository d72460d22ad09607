// Draws the program's artwork: the header, its background tiles, the button pictures (each
// with a "Pressed" variant), the slider knob, the thumbnail check mark and the program's icon.
// Every picture is written at 1x and 2x ("name@2x.png") so that it stays crisp on high-density
// screens. Run through tools/make-artwork; the results are committed under app/resources/.
// Given a second folder, it also draws the icon for the desktop's icon theme there, at each
// size the hicolor theme knows (hicolor/<n>x<n>/apps/lumenvault.png); the scalable icon beside
// them (packaging/icons/hicolor/scalable) is drawn by hand after app_icon.
#include <QCoreApplication>
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <functional>

namespace {

// Normal button ink, used for every button picture.
const QColor kInk(58, 62, 66);
// Ink for each "Pressed" button variant.
const QColor kInkPressed(36, 110, 0);
const QColor kGreen(47, 142, 0);
const QColor kGreenLight(86, 190, 30);

using Draw = std::function<void(QPainter &, const QColor &ink)>;

// The output folder. main sets it before the first save, and every save writes into it.
QString g_out;

void save(const QString &name, QSize size, const Draw &draw, const QColor &ink = kInk) {
  // Each picture is drawn twice. The 2x image has twice the pixels and the painter is scaled by 2,
  // so the draw code always uses 1x coordinates.
  for (int scale : {1, 2}) {
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(scale, scale);
    draw(p, ink);
    p.end();
    QString file = name;
    if (scale == 2) file.insert(file.lastIndexOf('.'), QStringLiteral("@2x"));
    // A failed write is reported, and the remaining pictures are still drawn.
    if (!image.save(QDir(g_out).filePath(file))) std::fprintf(stderr, "cannot write %s\n", qPrintable(file));
  }
}

// A button picture and its pressed variant.
void button(const QString &base, const Draw &draw, QSize size = QSize(32, 32)) {
  // Both variants use the same drawing and differ only in the ink passed to it.
  save(base + ".png", size, draw, kInk);
  save(base + "Pressed.png", size, draw, kInkPressed);
}

// Round caps and joins keep short strokes and corners soft at both scales.
QPen pen(const QColor &c, qreal w) { return QPen(c, w, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin); }

// A memory card outline with its cut corner, in the box x,y,w,h.
QPainterPath card_path(qreal x, qreal y, qreal w, qreal h) {
  QPainterPath path;
  // The cut corner is at the top left and measures 32% of the width, 5.76 for a width of 18. The
  // other three corners are rounded with a radius of 2.
  const qreal cut = w * 0.32;
  path.moveTo(x + cut, y);
  path.lineTo(x + w - 2, y);
  path.quadTo(x + w, y, x + w, y + 2);
  path.lineTo(x + w, y + h - 2);
  path.quadTo(x + w, y + h, x + w - 2, y + h);
  path.lineTo(x + 2, y + h);
  path.quadTo(x, y + h, x, y + h - 2);
  path.lineTo(x, y + cut);
  path.closeSubpath();
  return path;
}

void card(QPainter &p, const QColor &ink, qreal x, qreal y, qreal w, qreal h) {
  // The outline is drawn with a 2-unit pen and no fill, so the card shows the background through
  // it.
  p.setPen(pen(ink, 2));
  p.setBrush(Qt::NoBrush);
  p.drawPath(card_path(x, y, w, h));
  p.setPen(pen(ink, 1.5));
  for (int i = 0; i < 3; ++i) {
    // Three contact lines, each 4 units long, sit at 42%, 59% and 76% of the width. For x 3 and
    // width 18 they fall at 10.56, 13.62 and 16.68.
    qreal cx = x + w * 0.42 + i * w * 0.17;
    p.drawLine(QPointF(cx, y + 3), QPointF(cx, y + 7));
  }
}

void app_icon(QPainter &p, QSize size) {
  // Only the width is read, so the icon assumes a square size.
  const qreal s = size.width();
  QLinearGradient bg(0, 0, 0, s);
  bg.setColorAt(0, QColor(72, 170, 20));
  bg.setColorAt(1, QColor(28, 96, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  // The rounded square is inset by 4% on each side, and its corner radius is 20% of the size.
  p.drawRoundedRect(QRectF(s * 0.04, s * 0.04, s * 0.92, s * 0.92), s * 0.2, s * 0.2);
  // The card.
  QPainterPath c = card_path(s * 0.28, s * 0.2, s * 0.44, s * 0.58);
  p.setBrush(QColor(250, 252, 248));
  p.drawPath(c);
  p.setBrush(QColor(200, 214, 196));
  // Four contact pads at 7% steps across the top of the card.
  for (int i = 0; i < 4; ++i)
    p.drawRoundedRect(QRectF(s * (0.41 + i * 0.07), s * 0.24, s * 0.04, s * 0.09), s * 0.01, s * 0.01);
  // Light rising from it: a sparkle.
  QPointF centre(s * 0.5, s * 0.56);
  QPainterPath star;
  const qreal r1 = s * 0.15, r2 = s * 0.04;
  // Eight points alternate between the long radius r1 and the short radius r2, in steps of π/4
  // starting straight up. At 256 px, r1 is 38.4, r2 is 10.24 and the centre is (128, 143.36).
  for (int i = 0; i < 8; ++i) {
    qreal angle = M_PI / 4 * i - M_PI / 2;
    qreal r = i % 2 == 0 ? r1 : r2;
    QPointF pt(centre.x() + r * std::cos(angle), centre.y() + r * std::sin(angle));
    if (i == 0) star.moveTo(pt); else star.lineTo(pt);
  }
  star.closeSubpath();
  // The glow runs from yellow at the centre to orange at the tips of the long rays.
  QRadialGradient glow(centre, r1);
  glow.setColorAt(0, QColor(255, 214, 60));
  glow.setColorAt(1, QColor(240, 150, 0));
  p.setBrush(glow);
  p.drawPath(star);
}

}  // namespace

int main(int argc, char **argv) {
  // A QGuiApplication is needed for QImage painting and for fonts; no window is shown.
  QGuiApplication app(argc, argv);
  // With no argument, the pictures are written into the current folder.
  g_out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  QDir().mkpath(g_out);

  // The program's icon (the help page shows it at 128 x 128).
  save("appIcon.png", QSize(256, 256), [](QPainter &p, const QColor &) { app_icon(p, QSize(256, 256)); });

  // The header: icon and name on a transparent ground. The line under the name, about what the
  // program does, is drawn by the program in the user's language.
  save("header.png", QSize(340, 64), [](QPainter &p, const QColor &) {
    p.save();
    // The 48 px icon is placed 10,8 into the header, and the name is drawn to its right from x 70.
    p.translate(10, 8);
    app_icon(p, QSize(48, 48));
    p.restore();
    QFont name(QStringLiteral("DejaVu Sans"));
    name.setPixelSize(30);
    name.setBold(true);
    p.setFont(name);
    p.setPen(Qt::white);
    p.drawText(QRectF(70, 6, 268, 36), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Lumenvault"));
  });

  // Background tiles: dark (header, progress page) and light (card list).
  save("headerBackground.png", QSize(16, 16), [](QPainter &p, const QColor &) {
    // The tile is 16 x 16 with dots at 4,4 and 12,12, so repeating it gives a diagonal dot
    // pattern.
    p.fillRect(QRect(0, 0, 16, 16), QColor(40, 44, 48));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(48, 53, 58));
    p.drawEllipse(QPointF(4, 4), 1.2, 1.2);
    p.drawEllipse(QPointF(12, 12), 1.2, 1.2);
  });
  save("headerBackgroundLight.png", QSize(16, 16), [](QPainter &p, const QColor &) {
    // The same pattern as the dark tile in light colours, so both grounds repeat alike.
    p.fillRect(QRect(0, 0, 16, 16), QColor(248, 249, 247));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(238, 241, 236));
    p.drawEllipse(QPointF(4, 4), 1.2, 1.2);
    p.drawEllipse(QPointF(12, 12), 1.2, 1.2);
  });

  button("format", [](QPainter &p, const QColor &ink) {
    // The card starts at x 7 so it sits centred in the 32-unit box; the two lines stand for the
    // emptied card.
    card(p, ink, 7, 3, 18, 24);
    p.setPen(pen(ink, 2));
    p.drawLine(QPointF(11, 17), QPointF(21, 17));
    p.drawLine(QPointF(11, 22), QPointF(18, 22));
  });
  button("secureformat", [](QPainter &p, const QColor &ink) {
    // The card is moved left to x 3 to leave room for the shield over its lower right.
    card(p, ink, 3, 3, 18, 24);
    // A shield.
    QPainterPath shield;
    shield.moveTo(23, 13);
    shield.lineTo(30, 15.5);
    shield.quadTo(30, 25, 23, 29);
    shield.quadTo(16, 25, 16, 15.5);
    shield.closeSubpath();
    p.setPen(pen(ink, 2));
    // The shield is filled almost opaque white, so the card's lines do not show through it.
    p.setBrush(QColor(255, 255, 255, 230));
    p.drawPath(shield);
    p.drawLine(QPointF(20, 20.5), QPointF(22.5, 23));
    p.drawLine(QPointF(22.5, 23), QPointF(26.5, 18));
  });
  button("test", [](QPainter &p, const QColor &ink) {
    card(p, ink, 3, 3, 18, 24);
    p.setPen(pen(ink, 2));
    // The lens is filled white so the card's outline does not cross it.
    p.setBrush(QColor(255, 255, 255, 230));
    p.drawEllipse(QPointF(21, 20), 5.5, 5.5);
    p.drawLine(QPointF(25, 24), QPointF(29.5, 28.5));
  });
  button("selectall", [](QPainter &p, const QColor &ink) {
    p.setPen(pen(ink, 2));
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) {
        // Four 11-unit boxes 13 units apart, each with a check mark drawn from its top-left
        // corner.
        QRectF box(4 + i * 13, 4 + j * 13, 11, 11);
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, 2, 2);
        p.drawLine(box.topLeft() + QPointF(2.5, 5.5), box.topLeft() + QPointF(5, 8));
        p.drawLine(box.topLeft() + QPointF(5, 8), box.topLeft() + QPointF(9, 3));
      }
  });
  button("deselectall", [](QPainter &p, const QColor &ink) {
    p.setPen(pen(ink, 2));
    p.setBrush(Qt::NoBrush);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) p.drawRoundedRect(QRectF(4 + i * 13, 4 + j * 13, 11, 11), 2, 2);
  });
  button("scan", [](QPainter &p, const QColor &ink) {
    p.setPen(pen(ink, 2.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(13, 13), 8, 8);
    p.drawLine(QPointF(19, 19), QPointF(28, 28));
    p.setPen(pen(ink, 1.5));
    // The short arc in the upper-left quarter of the lens, from 90° over 90°, gives it a
    // highlight; Qt counts these angles in sixteenths of a degree.
    p.drawArc(QRectF(8, 8, 10, 10), 90 * 16, 90 * 16);
  });
  button("recover", [](QPainter &p, const QColor &ink) {
    p.setPen(pen(ink, 2.5));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(16, 3), QPointF(16, 19));
    p.drawLine(QPointF(10, 13), QPointF(16, 19));
    p.drawLine(QPointF(22, 13), QPointF(16, 19));
    QPainterPath tray;
    // An open tray, with no top edge, that the downward arrow points into.
    tray.moveTo(4, 18);
    tray.lineTo(4, 27);
    tray.lineTo(28, 27);
    tray.lineTo(28, 18);
    p.drawPath(tray);
  });
  button("cancel", [](QPainter &p, const QColor &ink) {
    p.setPen(pen(ink, 2.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(16, 16), 12, 12);
    p.drawLine(QPointF(11, 11), QPointF(21, 21));
    p.drawLine(QPointF(21, 11), QPointF(11, 21));
  });
  button("goback", [](QPainter &p, const QColor &ink) {
    p.setPen(pen(ink, 2.5));
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(5, 16), QPointF(27, 16));
    p.drawLine(QPointF(5, 16), QPointF(13, 8));
    p.drawLine(QPointF(5, 16), QPointF(13, 24));
  });
  button("grid", [](QPainter &p, const QColor &ink) {
    // The view switches are filled shapes instead of strokes and are drawn at 22 x 22.
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) p.drawRoundedRect(QRectF(3 + i * 9, 3 + j * 9, 7, 7), 1.2, 1.2);
  }, QSize(22, 22));
  button("list", [](QPainter &p, const QColor &ink) {
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    for (int j = 0; j < 3; ++j) {
      // Three rows 6 units apart, each a small square followed by a bar.
      p.drawRoundedRect(QRectF(3, 3.5 + j * 6, 3.5, 3.5), 0.8, 0.8);
      p.drawRoundedRect(QRectF(8.5, 3.5 + j * 6, 10.5, 3.5), 0.8, 0.8);
    }
  }, QSize(22, 22));

  // A card in the card list (32 x 32 and its 2x).
  save("card.png", QSize(32, 32), [](QPainter &p, const QColor &) {
    // The gradient runs over the card's height from 2 to 30, so the top is lighter than the
    // bottom.
    QLinearGradient g(0, 2, 0, 30);
    g.setColorAt(0, QColor(70, 78, 88));
    g.setColorAt(1, QColor(38, 44, 50));
    p.setPen(pen(QColor(30, 34, 38), 1));
    p.setBrush(g);
    p.drawPath(card_path(6.5, 2.5, 19, 27));
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(226, 182, 60));
    for (int i = 0; i < 4; ++i) p.drawRoundedRect(QRectF(13 + i * 3, 4.5, 2, 5), 0.5, 0.5);
    p.setBrush(kGreen);
    // A green badge with a white plus sign on the card's lower half.
    p.drawRoundedRect(QRectF(9, 15, 14, 10), 1.5, 1.5);
    p.setPen(pen(Qt::white, 1.2));
    p.drawLine(QPointF(16, 17), QPointF(16, 23));
    p.drawLine(QPointF(13, 20), QPointF(19, 20));
  });

  save("sliderKnob.png", QSize(26, 26), [](QPainter &p, const QColor &) {
    QLinearGradient g(0, 2, 0, 18);
    g.setColorAt(0, Qt::white);
    g.setColorAt(1, QColor(210, 210, 210));
    p.setPen(pen(QColor(120, 120, 120), 1));
    p.setBrush(g);
    // A 16-unit knob at the top of a 26-unit picture, leaving room below it.
    p.drawEllipse(QRectF(5, 2, 16, 16));
  });
  save("thumbCheck.png", QSize(24, 24), [](QPainter &p, const QColor &) {
    p.setPen(pen(Qt::white, 1.5));
    p.setBrush(kGreen);
    // A green disc with a white outline and a white check mark on it.
    p.drawEllipse(QRectF(1.5, 1.5, 21, 21));
    p.setPen(pen(Qt::white, 2.5));
    p.drawLine(QPointF(7, 12.5), QPointF(10.5, 16));
    p.drawLine(QPointF(10.5, 16), QPointF(17, 8.5));
  });
  (void)kGreenLight;

  if (argc > 2) {
    // Theme icons are drawn directly at each size instead of scaled from 256, and only at 1x; each
    // goes into <folder>/hicolor/<n>x<n>/apps.
    const QString themes = QString::fromLocal8Bit(argv[2]);
    for (int n : {16, 22, 24, 32, 48, 64, 128, 256}) {
      const QString folder = QStringLiteral("%1/hicolor/%2x%2/apps").arg(themes).arg(n);
      QDir().mkpath(folder);
      QImage image(n, n, QImage::Format_ARGB32_Premultiplied);
      image.fill(Qt::transparent);
      QPainter p(&image);
      p.setRenderHint(QPainter::Antialiasing);
      app_icon(p, QSize(n, n));
      p.end();
      // A failed write names the size and does not stop the other sizes.
      if (!image.save(QDir(folder).filePath(QStringLiteral("lumenvault.png"))))
        std::fprintf(stderr, "cannot write the %dx%d icon\n", n, n);
    }
  }
  return 0;
}
