// The progress page (see progresspage.h).
#include "progresspage.h"

#include "engineapi.h"
#include "ui_mainwindow.h"

ProgressPage::ProgressPage(Ui::MainWindow *ui, EngineApi *engine) : ui_(ui), engine_(engine) {
  ui_->detailProgressBar->hide();
  ui_->detailProgressLabel->hide();
  // Room for two lines of progress text from the start, so the bar does not jump.
  ui_->progressLabel->setMinimumHeight(2 * ui_->progressLabel->fontMetrics().height() + 4);
  timer_.setInterval(100);
  QObject::connect(&timer_, &QTimer::timeout, [this] { update(); });
}

void ProgressPage::start() {
  ui_->progressLabel->clear();
  ui_->progressBar->setRange(0, 1000);
  ui_->progressBar->setValue(0);
  timer_.start();
}

void ProgressPage::stop() {
  timer_.stop();
  ui_->progressBar->setValue(0);
  ui_->detailProgressBar->setValue(0);
  ui_->progressLabel->clear();
  ui_->detailProgressLabel->clear();
}

void ProgressPage::update() {
  if (ui_->stepsStackedWidget->currentWidget() != ui_->progressPage) return;
  const BeProgressReport report = engine_->progress();
  if (report.fraction < 0) {
    ui_->progressBar->setRange(0, 0);
  } else {
    const int maximum = qMax(1, 2 * ui_->progressBar->width());
    ui_->progressBar->setRange(0, maximum);
    ui_->progressBar->setValue(static_cast<int>(maximum * qMin(report.fraction, 1.0)));
  }
  // Operations of one step (formatting, the card test) say what they do in their record's text
  // only; it is the main line then.
  ui_->progressLabel->setText(
      QString::fromStdString(report.summary.empty() ? report.detail : report.summary));
  ui_->detailProgressLabel->setText(QString::fromStdString(report.detail));
  const int detailMaximum = qMax(1, 2 * ui_->detailProgressBar->width());
  ui_->detailProgressBar->setRange(0, detailMaximum);
  ui_->detailProgressBar->setValue(
      static_cast<int>(detailMaximum * qBound(0.0, report.stepFraction, 1.0)));
  // Cancel follows the engine: each operation says while it can be stopped.
  ui_->rightButton->setEnabled(engine_->canAbort());
}

void ProgressPage::toggleDetail() {
  const bool show = !ui_->detailProgressBar->isVisible();
  ui_->detailProgressBar->setVisible(show);
  ui_->detailProgressLabel->setVisible(show);
}
