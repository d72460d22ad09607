// Tests of the result views: grid and list layout, marking by click and Ctrl+A, silent mark
// changes that still repaint, row styling, the row texts, placeholders and the bottom-bar
// widgets. Screenshots of marked views go to the test-artifacts folder for a person to see.
#include <QDir>
#include <QLocale>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "picture_fixtures.h"
#include "imagepushbutton.h"
#include "listview.h"
#include "luzoomwidget.h"
#include "placeholder.h"
#include "thumbjob.h"
#include "thumbsview.h"

namespace {

// The item size most tests use. With the 8-pixel gap, each cell is 188 x 143.
const QSize kMedium(180, 135);

// With no frame and no scroll bars, the viewport is as wide as the widget, so the column
// arithmetic in the tests uses the requested width exactly.
template <typename View>
void prepareView(View &view, QSize viewport) {
  view.setFrameStyle(0);
  view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  view.resize(viewport);
  view.show();
  // Waiting for exposure makes the later layout, grabs and clicks see the shown size.
  QVERIFY(QTest::qWaitForWindowExposed(&view));
}

// Converts scene coordinates to viewport pixels, which is what clicks and pixel reads need.
QPoint viewportPoint(const QGraphicsView &view, const QPointF &scenePos) {
  return view.mapFromScene(scenePos);
}

// The viewport is grabbed anew on each call, so the colour shows what is painted at that moment.
// scenePos must map inside the viewport.
QColor viewPixel(QGraphicsView &view, const QPointF &scenePos) {
  const QImage shot = view.viewport()->grab().toImage();
  return shot.pixelColor(viewportPoint(view, scenePos));
}

QPixmap solid(QSize size, const QColor &color) {
  QPixmap pixmap(size);
  pixmap.fill(color);
  return pixmap;
}

// A result of the given name and size, the rest unknown.
ResultInfo named(const QString &name, qint64 size) {
  ResultInfo info;
  info.name = name;
  info.size = size;
  return info;
}

// The file is written and decoded through the thumbnail job. The temporary directory is deleted on
// return, so only the decoded picture is kept.
Thumbnail previewOf(const QImage &picture, QSize target) {
  QTemporaryDir dir;
  const QString path = dir.filePath("p.jpg");
  fxWrite(path, fxJpeg(picture));
  return thumbJobDecode(path, target).picture;
}

// mkpath creates the folder when it is missing and leaves an existing one as it is.
QString artifactsDir() {
  const QString dir = QStringLiteral(LV_TEST_ARTIFACTS_DIR);
  QDir().mkpath(dir);
  return dir;
}

}  // namespace

// QTest runs the private slots in the order they are declared. Each _data slot feeds the slot of
// the same name.
class ResultViewsTest : public QObject {
  Q_OBJECT

 private slots:
  void gridLayout_data();
  void gridLayout();
  void gridReflowsOnlyWhenColumnsChange();
  void gridClicksToggleMarks();
  void gridSilentMarksRepaint();
  void gridClearResetsScene();
  void gridSectionsHiddenItemsAndKeys();
  void gridOversizePictureStaysInCell();
  void listRowsAndBrushes();
  void listClicksAndSelectAll();
  void listSectionsAndHiddenRows();
  void resultInfoText_data();
  void resultInfoText();
  void placeholders();
  void imageButtonAndZoomWidget();
  void screenshots();
};

// Each row gives the viewport width, the item size and count, and the expected column count and
// scene rectangle.
void ResultViewsTest::gridLayout_data() {
  QTest::addColumn<int>("viewportWidth");
  QTest::addColumn<QSize>("itemSize");
  QTest::addColumn<int>("count");
  QTest::addColumn<int>("columns");
  QTest::addColumn<QRectF>("sceneRect");
  // 700 wide, 180 x 135: cells of 188, floor(692 / 188) = 3 columns
  QTest::newRow("medium, 7 items") << 700 << kMedium << 7 << 3 << QRectF(0, 0, 572, 500);
  // 20 items in 3 columns make 7 rows: 8 + 7 * 143 = 1009. The width is 8 + 3 * 188 = 572.
  QTest::newRow("medium, 20 items") << 700 << kMedium << 20 << 3 << QRectF(0, 0, 572, 1009);
  // Cells are 98 wide, so floor(692 / 98) = 7 columns and a width of 8 + 7 * 98 = 694. Five rows
  // reach 383, so the height is the viewport's 500.
  QTest::newRow("small") << 700 << QSize(90, 67) << 30 << 7 << QRectF(0, 0, 694, 500);
  // 368-wide cells leave one column (8 + 368 = 376). Three rows give 8 + 3 * 278 = 842.
  QTest::newRow("large") << 700 << QSize(360, 270) << 3 << 1 << QRectF(0, 0, 376, 842);
  // 196 - 8 = 188 leaves room for exactly one column. Two rows are shorter than the viewport, so
  // the height stays 500.
  QTest::newRow("exactly one cell") << 196 << kMedium << 2 << 1 << QRectF(0, 0, 196, 500);
}

void ResultViewsTest::gridLayout() {
  QFETCH(int, viewportWidth);
  QFETCH(QSize, itemSize);
  QFETCH(int, count);
  QFETCH(int, columns);
  QFETCH(QRectF, sceneRect);
  ThumbsView view;
  prepareView(view, QSize(viewportWidth, 500));
  view.setItemSize(itemSize.width(), itemSize.height());
  for (int i = 0; i < count; ++i) view.addItem(solid(itemSize, Qt::darkCyan));
  QCOMPARE(view.columns(), columns);
  QCOMPARE(view.scene()->sceneRect(), sceneRect);
  // Item i is expected at column i % columns and row i / columns, counted from an 8-pixel margin.
  const int cellW = itemSize.width() + 8, cellH = itemSize.height() + 8;
  for (int i = 0; i < count; ++i)
    QCOMPARE(view.cellRect(i).topLeft(),
             QPoint(8 + (i % columns) * cellW, 8 + (i / columns) * cellH));
  QCOMPARE(view.itemCount(), count);
}

void ResultViewsTest::gridReflowsOnlyWhenColumnsChange() {
  ThumbsView view;
  prepareView(view, QSize(700, 500));
  view.setItemSize(180, 135);
  for (int i = 0; i < 10; ++i) view.addItem(solid(kMedium, Qt::darkCyan));
  // With three columns, item 3 opens the second row at 8 + 143 = 151.
  QCOMPARE(view.cellRect(3).topLeft(), QPoint(8, 151));

  view.resize(900, 500);  // floor(892 / 188) = 4 columns
  // The relayout follows the resize event, so the value is polled until it changes.
  QTRY_COMPARE(view.columns(), 4);
  QCOMPARE(view.cellRect(3).topLeft(), QPoint(8 + 3 * 188, 8));
  // The width is 8 + 4 * 188 = 760. Three rows end at 437, so the height stays at the viewport's
  // 500.
  QCOMPARE(view.scene()->sceneRect(), QRectF(0, 0, 760, 500));

  view.resize(150, 500);  // narrower than one cell: everything stays
  QTRY_COMPARE(view.viewport()->width(), 150);
  // The view is expected to keep its four columns rather than drop below one.
  QCOMPARE(view.columns(), 4);
  QCOMPARE(view.cellRect(3).topLeft(), QPoint(8 + 3 * 188, 8));

  view.setItemSize(90, 67);  // a size change lays everything out again
  // (150 - 8) / 98 gives one column, so item 3 sits at row 3: 8 + 3 * 75 = 233.
  QCOMPARE(view.columns(), 1);
  QCOMPARE(view.cellRect(3).topLeft(), QPoint(8, 8 + 3 * 75));
}

void ResultViewsTest::gridClicksToggleMarks() {
  ThumbsView view;
  prepareView(view, QSize(700, 500));
  view.setItemSize(180, 135);
  // The pictures are narrower than the cells, so the test clicks at cell centres, which lie on the
  // pictures.
  for (int i = 0; i < 7; ++i) view.addItem(solid(QSize(101, 135), Qt::darkCyan));
  QSignalSpy changed(&view, &ThumbsView::selectionChanged);

  const QPoint centre4 = viewportPoint(view, QRectF(view.cellRect(4)).center());
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre4);
  QCOMPARE(view.markedIndices(), QList<int>{4});
  QCOMPARE(view.markedCount(), 1);
  // Every mark change by click emits one selectionChanged.
  QCOMPARE(changed.count(), 1);
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre4);
  QCOMPARE(view.markedCount(), 0);
  QCOMPARE(changed.count(), 2);

  // the gap between cells and the space after the last item mark nothing
  const QRect cell = view.cellRect(0);
  // This point is just right of cell 0, in the gap before cell 1.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                    viewportPoint(view, QPointF(cell.right() + 4, cell.center().y())));
  // Item 6 is in the first column of the last row, so one cell width to its right is an empty
  // slot.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                    viewportPoint(view, QRectF(view.cellRect(6)).center() + QPointF(188, 0)));
  QCOMPARE(view.markedCount(), 0);
  QCOMPARE(changed.count(), 2);

  // The click marks item 4 again (signal 3). Ctrl+A then marks the rest with a single signal
  // (signal 4).
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, centre4);
  view.setFocus();
  QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
  QCOMPARE(view.markedCount(), 7);
  QCOMPARE(changed.count(), 4);

  view.unmarkAll();  // the window's Deselect All: no signal
  QCOMPARE(view.markedCount(), 0);
  QCOMPARE(changed.count(), 4);
}

void ResultViewsTest::gridSilentMarksRepaint() {
  // Marks copied from the list arrive without a signal but must show at once.
  ThumbsView view;
  prepareView(view, QSize(700, 500));
  view.setItemSize(180, 135);
  for (int i = 0; i < 3; ++i) view.addItem(solid(kMedium, QColor(40, 40, 160)));
  QSignalSpy changed(&view, &ThumbsView::selectionChanged);
  const QPointF centre1 = QRectF(view.cellRect(1)).center();
  // The colour of an unmarked picture, to compare against after marking.
  const QColor before = viewPixel(view, centre1);

  // One bit per item; only item 1 is set.
  QBitArray bits(3);
  bits.setBit(1);
  view.setMarks(bits);
  QCOMPARE(view.markedIndices(), QList<int>{1});
  // setMarks emits no selectionChanged.
  QCOMPARE(changed.count(), 0);
  // The picture stays as it is (a pale picture reads as "left out"); a green frame sits on
  // its edge.
  QCOMPARE(viewPixel(view, centre1), before);
  QCOMPARE(viewPixel(view, QRectF(view.cellRect(0)).center()), before);
  // One pixel in from cell 1's left edge is where the frame is drawn. The same point in cell 0
  // keeps the picture colour.
  QCOMPARE(viewPixel(view, view.cellRect(1).topLeft() + QPointF(1, 60)), QColor(59, 178, 0));
  QCOMPARE(viewPixel(view, view.cellRect(0).topLeft() + QPointF(1, 60)), before);
}

// Sections start new rows under their headers; hidden items take no place and no clicks;
// the keyboard moves the focus over shown items only, and Shift-click marks shown ranges.
void ResultViewsTest::gridSectionsHiddenItemsAndKeys() {
  ThumbsView view;
  // 3 * 188 + 8 = 572 leaves room for exactly three columns.
  prepareView(view, QSize(3 * 188 + 8, 500));  // three columns
  view.setItemSize(180, 135);
  // Each section is given as its first item's index and its title.
  view.setSections({{0, "A"}, {4, "B"}, {5, "C"}});
  for (int i = 0; i < 7; ++i) view.addItem(solid(kMedium, Qt::gray));
  QCOMPARE(view.columns(), 3);
  // A: 0 1 2 / 3, B: 4, C: 5 6; each section's first item starts a row below its header.
  for (int first : {0, 4, 5}) {
    QCOMPARE(view.cellRect(first).left(), 8);
    // Turns the first item of each section into its section number: 0, 1 or 2.
    const int section = first == 0 ? 0 : first == 4 ? 1 : 2;
    QVERIFY(view.headerRect(section).bottom() < view.cellRect(first).top());
  }
  // 143 is one cell height. Item 3 is in the same section, so no header comes between the rows.
  QCOMPARE(view.cellRect(3).top(), view.cellRect(0).top() + 143);
  QCOMPARE(view.cellRect(6).top(), view.cellRect(5).top());
  // Every item's cell centre maps back to its own index through indexAt.
  for (int i = 0; i < 7; ++i)
    QCOMPARE(view.indexAt(view.mapFromScene(QRectF(view.cellRect(i)).center())), i);

  // Hide 1 and all of B: 2 and 3 move up, B's header goes, clicks find the right items.
  QBitArray hidden(7);
  hidden.setBit(1);
  // Item 4 is the only item of section B, so hiding it leaves B with nothing shown.
  hidden.setBit(4);
  view.setHiddenItems(hidden);
  // 7 items minus 2 hidden leaves 5.
  QCOMPARE(view.shownCount(), 5);
  QVERIFY(view.cellRect(1).isEmpty());
  QVERIFY(view.headerRect(1).isEmpty());
  // Item 2 takes the slot freed by item 1 in the first row.
  QCOMPARE(view.cellRect(2).topLeft(), QPoint(8 + 188, view.cellRect(0).top()));
  QCOMPARE(view.cellRect(3).left(), 8 + 2 * 188);
  for (int i : {0, 2, 3, 5, 6})
    QCOMPARE(view.indexAt(view.mapFromScene(QRectF(view.cellRect(i)).center())), i);

  // Keys: Right steps over hidden items, Down goes to the next row, Space marks.
  view.setFocus();
  // The focus starts at item 0.
  view.setFocusIndex(0);
  QTest::keyClick(&view, Qt::Key_Right);
  // Right skips hidden item 1.
  QCOMPARE(view.focusIndex(), 2);
  QTest::keyClick(&view, Qt::Key_Down);
  QCOMPARE(view.focusIndex(), 6);  // below 2's column is C's second item
  QTest::keyClick(&view, Qt::Key_Space);
  QCOMPARE(view.markedIndices(), QList<int>{6});
  // Return is expected to emit opened once, with the focused index as its first argument.
  QSignalSpy opened(&view, &ThumbsView::opened);
  QTest::keyClick(&view, Qt::Key_Return);
  QCOMPARE(opened.count(), 1);
  QCOMPARE(opened.first().first().toInt(), 6);
  // Shift-click from the focus marks the shown items between, not the hidden ones.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, Qt::ShiftModifier,
                    view.mapFromScene(QRectF(view.cellRect(0)).center()));
  // The Shift-click runs from the focus at item 6 back to item 0. It marks the shown items in that
  // range and leaves hidden items 1 and 4 unmarked.
  QCOMPARE(view.markedIndices(), QList<int>({0, 2, 3, 5, 6}));
  // Ctrl+A marks the shown items only.
  view.unmarkAll();
  // Hidden items stay unmarked under Ctrl+A as well.
  QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
  QCOMPARE(view.markedIndices(), QList<int>({0, 2, 3, 5, 6}));
}

void ResultViewsTest::gridClearResetsScene() {
  ThumbsView view;
  prepareView(view, QSize(700, 500));
  view.setItemSize(180, 135);
  for (int i = 0; i < 40; ++i) view.addItem(solid(kMedium, Qt::gray));
  view.markAll();
  // 40 items in 3 columns make 14 rows, reaching 8 + 14 * 143 = 2010.
  QVERIFY(view.scene()->sceneRect().height() > 1000);
  view.clear();
  QCOMPARE(view.itemCount(), 0);
  QCOMPARE(view.markedCount(), 0);
  // After clear, the scene falls back to the viewport's 700 x 500.
  QCOMPARE(view.scene()->sceneRect(), QRectF(0, 0, 700, 500));
  QVERIFY(view.scene()->items().isEmpty());
  view.addItem(solid(kMedium, Qt::gray));
  // A new item after clear starts again at the first cell.
  QCOMPARE(view.cellRect(0).topLeft(), QPoint(8, 8));
}

void ResultViewsTest::gridOversizePictureStaysInCell() {
  ThumbsView view;
  prepareView(view, QSize(700, 500));
  view.setItemSize(90, 67);
  view.addItem(solid(QSize(90, 67), Qt::gray));
  view.addItem(solid(QSize(90, 67), Qt::gray));
  view.setPicture(0, solid(QSize(360, 270), Qt::red));  // a late preview of another size
  const QRect next = view.cellRect(1);
  // Two pixels inside cell 1's corner stay grey, so the 360 x 270 picture is not painted over its
  // neighbour.
  QCOMPARE(viewPixel(view, QPointF(next.left() + 2, next.top() + 2)), QColor(Qt::gray));
  QCOMPARE(viewPixel(view, QRectF(view.cellRect(0)).center()), QColor(Qt::red));
}

void ResultViewsTest::listRowsAndBrushes() {
  ListView view;
  prepareView(view, QSize(600, 400));
  view.setItemSize(180, 135);
  for (int i = 0; i < 5; ++i)
    view.addItem(solid(kMedium, Qt::gray), named(QStringLiteral("P%1.jpg").arg(i), 1000));
  // Each row is the item height plus 8 above and 8 below: 135 + 16 = 151. Rows span the full
  // viewport width.
  QCOMPARE(view.rowHeight(), 151);
  QCOMPARE(view.rowRect(3), QRect(0, 3 * 151, 600, 151));
  // Five rows of 151 give 755, taller than the 400-pixel viewport.
  QCOMPARE(view.scene()->sceneRect(), QRectF(0, 0, 600, 5 * 151));

  // Row 0 has no brush, while row 1 has a faint black at alpha 10.
  QCOMPARE(view.rowBrush(0).style(), Qt::NoBrush);
  QCOMPARE(view.rowBrush(1).color(), QColor(0, 0, 0, 10));
  QCOMPARE(view.textBrush(1).color(), QColor(Qt::black));
  QBitArray bits(5);
  bits.setBit(1);
  QSignalSpy changed(&view, &ListView::selectionChanged);
  view.setMarks(bits);
  QCOMPARE(changed.count(), 0);
  // A mark set without a signal still gives the row its green brush and white text.
  QCOMPARE(view.rowBrush(1).color(), QColor(59, 178, 0));
  QCOMPARE(view.textBrush(1).color(), QColor(Qt::white));
  // painted green at once, at the row's edge
  QCOMPARE(viewPixel(view, QPointF(590, 151 + 3)), QColor(59, 178, 0));

  // The image info passed here comes alongside the picture. The name and size given to addItem are
  // expected to stay.
  ImageInfo taken;
  taken.width = 640;
  taken.height = 480;
  taken.date = QDateTime(QDate(2013, 7, 4), QTime(12, 0));
  view.setPicture(2, solid(QSize(101, 135), Qt::red), taken);
  QCOMPARE(view.info(2).name, QStringLiteral("P2.jpg"));
  QCOMPARE(view.info(2).size, 1000);
  QVERIFY(view.info(2).text().contains("Dimensions: 640 x 480"));
  // The picture is kept at its own size, not scaled to the item size.
  QCOMPARE(view.picture(2).size(), QSize(101, 135));
  // the picture is centred in its cell
  QCOMPARE(viewPixel(view, QPointF(8 + 90, 2 * 151 + 8 + 67)), QColor(Qt::red));
  // The 101-wide picture, centred in a 180-wide cell starting at 8, begins near x = 47, so x = 18
  // lies outside it.
  QVERIFY(viewPixel(view, QPointF(8 + 10, 2 * 151 + 8 + 67)) != QColor(Qt::red));
}

void ResultViewsTest::listClicksAndSelectAll() {
  ListView view;
  prepareView(view, QSize(600, 400));
  view.setItemSize(90, 67);
  for (int i = 0; i < 4; ++i) view.addItem(solid(QSize(90, 67), Qt::gray), named("a.jpg", 10));
  QSignalSpy changed(&view, &ListView::selectionChanged);
  // Clicks below are placed in rows from this height, since the row height depends on the item
  // size.
  const int rowH = view.rowHeight();
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                    viewportPoint(view, QPointF(400, 2 * rowH + rowH / 2)));
  QCOMPARE(view.markedIndices(), QList<int>{2});
  QCOMPARE(changed.count(), 1);
  // 2 * rowH + 1 is still inside row 2, so this click unmarks it.
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                    viewportPoint(view, QPointF(400, 2 * rowH + 1)));
  QCOMPARE(view.markedCount(), 0);
  // below the last row: nothing
  QTest::mouseClick(view.viewport(), Qt::LeftButton, {},
                    viewportPoint(view, QPointF(400, 4 * rowH + 5)));
  // The click below the last row emitted nothing, so the count stays at 2.
  QCOMPARE(changed.count(), 2);
  view.setFocus();
  QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);
  QCOMPARE(view.markedCount(), 4);
  // Ctrl+A emits a single signal for all four rows.
  QCOMPARE(changed.count(), 3);
  view.clear();
  QCOMPARE(view.itemCount(), 0);
  QCOMPARE(view.markedCount(), 0);
}

// The list groups its rows under the same section headers as the grid: a header takes its
// place above a section's first shown row, a section with nothing shown has none, and clicks
// on a header find no row.
void ResultViewsTest::listSectionsAndHiddenRows() {
  ListView view;
  prepareView(view, QSize(600, 400));
  view.setItemSize(90, 67);
  // The sections begin at items 0, 2 and 4.
  view.setSections({{0, "DCIM/100CANON"}, {2, "Other files found: Photos"}, {4, "Other files found: Sound"}});
  for (int i = 0; i < 5; ++i) view.addItem(solid(QSize(90, 67), Qt::gray), named("a.jpg", 10));
  const int rowH = view.rowHeight(), headH = view.headerRect(0).height();
  QVERIFY(headH > 10);
  QCOMPARE(view.headerRect(0).top(), 0);
  // Every row is pushed down by the header above its section's first row.
  QCOMPARE(view.rowRect(0).top(), headH);
  QCOMPARE(view.rowRect(1).top(), headH + rowH);
  QCOMPARE(view.headerRect(1).top(), headH + 2 * rowH);
  QCOMPARE(view.rowRect(2).top(), 2 * headH + 2 * rowH);
  // Row 4 comes after three headers and four rows.
  QCOMPARE(view.rowRect(4).top(), 3 * headH + 4 * rowH);
  QCOMPARE(view.scene()->sceneRect().height(), qreal(3 * headH + 5 * rowH));
  for (int i = 0; i < 5; ++i)
    QCOMPARE(view.indexAt(view.mapFromScene(QRectF(view.rowRect(i)).center())), i);
  // A point on a header finds no row, so indexAt gives -1.
  QCOMPARE(view.indexAt(view.mapFromScene(QRectF(view.headerRect(1)).center())), -1);

  // Hiding the second section takes its header away and moves the rest up.
  QBitArray hidden(5);
  // Items 2 and 3 are all of the second section.
  hidden.setBit(2);
  hidden.setBit(3);
  view.setHiddenItems(hidden);
  QVERIFY(view.headerRect(1).isEmpty());
  // Header 2 moves up into the place header 1 had.
  QCOMPARE(view.headerRect(2).top(), headH + 2 * rowH);
  QCOMPARE(view.rowRect(4).top(), 2 * headH + 2 * rowH);
  QCOMPARE(view.indexAt(view.mapFromScene(QRectF(view.rowRect(4)).center())), 4);
  view.setFocus();
  view.setFocusIndex(1);
  QTest::keyClick(&view, Qt::Key_Down);
  // Down from row 1 skips hidden rows 2 and 3 and crosses a header to reach row 4.
  QCOMPARE(view.focusIndex(), 4);
}

void ResultViewsTest::resultInfoText_data() {
  QTest::addColumn<int>("width");
  QTest::addColumn<int>("height");
  QTest::addColumn<QDateTime>("date");
  QTest::addColumn<QString>("dimensionsLine");
  QTest::addColumn<QString>("dateLine");
  const QDateTime when(QDate(2013, 7, 4), QTime(12, 30, 5));
  // The expected date uses the system locale's short format, so the rows hold in any locale.
  const QString shortDate = QLocale::system().toString(when.date(), QLocale::ShortFormat);
  QTest::newRow("known") << 640 << 480 << when << "Dimensions: 640 x 480"
                         << "Date: " + shortDate;
  QTest::newRow("unknown dimensions") << -1 << -1 << when << "Dimensions: N/A"
                                      << "Date: " + shortDate;
  // A zero side counts as unknown, just as -1 does.
  QTest::newRow("zero height") << 640 << 0 << when << "Dimensions: N/A"
                               << "Date: " + shortDate;
  QTest::newRow("no date") << 640 << 480 << QDateTime() << "Dimensions: 640 x 480"
                           << "Date: N/A";
  // 30 February is not a valid date, so the date time is invalid and the date shows as N/A.
  QTest::newRow("invalid date") << 640 << 480 << QDateTime(QDate(2013, 2, 30), QTime(1, 0))
                                << "Dimensions: 640 x 480"
                                << "Date: N/A";
}

void ResultViewsTest::resultInfoText() {
  QFETCH(int, width);
  QFETCH(int, height);
  QFETCH(QDateTime, date);
  QFETCH(QString, dimensionsLine);
  QFETCH(QString, dateLine);
  ResultInfo info = named("IMG_0001.JPG", 2048);
  info.width = width;
  info.height = height;
  info.date = date;
  // A fixed formatter keeps the Size line free of the locale. It is reset before QCOMPARE, which
  // returns on failure and would otherwise leave it set.
  ResultInfo::setSizeFormatter([](qint64 bytes) { return QStringLiteral("%1 B").arg(bytes); });
  const QStringList lines = info.text().split('\n');
  ResultInfo::setSizeFormatter({});
  QCOMPARE(lines, QStringList({"Filename: IMG_0001.JPG", "Found by its content (no folder entry)",
                               "Size: 2048 B", dimensionsLine, dateLine}));
}

void ResultViewsTest::placeholders() {
  for (QSize size : {QSize(90, 67), kMedium, QSize(360, 270)}) {
    const QPixmap none = makePlaceholder(size, "No Preview Available");
    QCOMPARE(none.size(), size);
    const QImage image = none.toImage();
    // The expected corner pixel is the frame grey of 140, and three pixels in is the fill of 220.
    QCOMPARE(image.pixelColor(0, 0), QColor(140, 140, 140));
    QCOMPARE(image.pixelColor(3, 3), QColor(220, 220, 220));
    // some text is drawn, and none of it runs over the frame
    int dark = 0;
    // Pixels darker than lightness 150 inside the border are counted as drawn text.
    for (int y = 1; y < size.height() - 2; ++y)
      for (int x = 1; x < size.width() - 2; ++x) dark += image.pixelColor(x, y).lightness() < 150;
    QVERIFY2(dark > 20, qPrintable(QStringLiteral("no text at %1").arg(size.width())));
    // The column one pixel in from the right edge stays light from top to bottom, so no text
    // reaches the frame.
    for (int y = 0; y < size.height() - 1; ++y)
      QCOMPARE(image.pixelColor(size.width() - 2, y).lightness() >= 130, true);
  }
  // An empty size is expected to give a null pixmap.
  QVERIFY(makePlaceholder(QSize(), "x").isNull());
}

void ResultViewsTest::imageButtonAndZoomWidget() {
  QPixmap picture(32, 32);
  picture.fill(QColor(0, 120, 200));
  ImagePushButton button;
  button.setIcon(QIcon(picture));
  button.setIconSize(QSize(32, 32));
  button.setText("Recover");
  QFont font = QApplication::font();
  font.setPointSize(8);
  const QFontMetrics metrics(font);
  // The expected height is the icon's 32 plus one 8-point text line plus 2 and 4 pixels.
  QCOMPARE(button.sizeHint().height(), 32 + metrics.height() + 2 + 4);
  QVERIFY(button.sizeHint().width() >= std::max(32, metrics.horizontalAdvance("Recover")));
  button.resize(button.sizeHint());
  // The sample is taken ten pixels down, in the icon area. Pressed is expected darker and disabled
  // lighter.
  const QColor normal = button.grab().toImage().pixelColor(button.width() / 2, 10);
  button.setDown(true);
  const QColor pressed = button.grab().toImage().pixelColor(button.width() / 2, 10);
  button.setDown(false);
  button.setEnabled(false);
  const QColor disabled = button.grab().toImage().pixelColor(button.width() / 2, 10);
  QVERIFY(pressed.lightness() < normal.lightness());
  QVERIFY(disabled.lightness() > normal.lightness());

  LUZoomWidget zoom;
  zoom.resize(90, 30);
  const QImage shot = zoom.grab().toImage();
  // Only the width of the zoom widget's grab is checked.
  QCOMPARE(shot.size().width(), 90);
}

void ResultViewsTest::screenshots() {
  // A marked grid and list with real previews, for a person to look at.
  const QPixmap loading = makePlaceholder(kMedium, "Loading Preview");
  const QPixmap none = makePlaceholder(kMedium, "No Preview Available");
  ThumbsView grid;
  ListView list;
  prepareView(grid, QSize(780, 470));
  prepareView(list, QSize(780, 470));
  grid.setItemSize(180, 135);
  list.setItemSize(180, 135);
  // The first five items get decoded previews of these sizes. Item 5 gets "No Preview Available"
  // and items 6 to 8 get "Loading Preview".
  const QSize sizes[] = {{800, 600}, {600, 800}, {640, 480}, {1000, 500}, {480, 640}};
  for (int i = 0; i < 9; ++i) {
    Thumbnail picture =
        i < 5 ? previewOf(fxPicture(sizes[i]), kMedium) : Thumbnail(i == 5 ? none : loading);
    grid.addItem(picture);
    // Each item gets its own name, and a size that grows by 1000 bytes per item.
    ResultInfo info = named(QStringLiteral("IMG_%1.JPG").arg(1000 + i), 1500000 + i * 1000);
    // Only the previewed items get dimensions and a date. The others show N/A in the list.
    if (i < 5) {
      info.width = sizes[i].width();
      info.height = sizes[i].height();
      info.date = QDateTime(QDate(2013, 7, 4), QTime(12, 30, 5));
    }
    list.addItem(picture, info);
  }
  // Two previews (1 and 3) and one placeholder (5) are marked, so both kinds show with marks.
  QBitArray bits(9);
  bits.setBit(1);
  bits.setBit(3);
  bits.setBit(5);
  grid.setMarks(bits);
  list.setMarks(bits);
  const QString dir = artifactsDir();
  // The check fails if the PNG cannot be saved in the artifacts folder.
  QVERIFY(grid.grab().save(dir + "/thumbs-grid-marked.png"));
  QVERIFY(list.grab().save(dir + "/thumbs-list-marked.png"));
}

// QTEST_MAIN makes the application object and runs the test slots.
QTEST_MAIN(ResultViewsTest)
#include "tst_resultviews.moc"
