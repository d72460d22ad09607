// Filters of the results (see resultsfilterbar.h).
#include "resultsfilterbar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>

// Builds the bar as one row: the "Show:" label with the kind box, the damaged-files box, a
// stretch, then the count pushed to the right edge.
ResultsFilterBar::ResultsFilterBar(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("resultsFilterBar"));
  // One tight line: at the window's smallest height every pixel it takes is the results'.
  auto *layout = new QHBoxLayout(this);
  layout->setContentsMargins(8, 1, 8, 1);
  layout->setSpacing(6);
  auto *label = new QLabel(tr("Show:"), this);
  kind_ = new QComboBox(this);
  kind_->setObjectName(QStringLiteral("kindFilter"));
  // The items are added in KindChoice order (0 all, 1 photos, 2 movies, 3 sound), so the box's
  // current index is the KindChoice; reordering them breaks shows() and setKindChoice().
  kind_->addItems({tr("All files"), tr("Photos"), tr("Movies"), tr("Sound")});
  label->setBuddy(kind_);
  damaged_ = new QCheckBox(tr("Show damaged files"), this);
  damaged_->setObjectName(QStringLiteral("damagedFilter"));
  // Starts checked, so no item is hidden for damage until the user unchecks it.
  damaged_->setChecked(true);
  damaged_->setToolTip(tr("Files cut short, partly overwritten or with parts the card could not "
                          "give, which will not come back whole"));
  count_ = new QLabel(this);
  count_->setObjectName(QStringLiteral("shownCount"));
  layout->addWidget(label);
  layout->addWidget(kind_);
  layout->addSpacing(12);
  layout->addWidget(damaged_);
  layout->addStretch(1);
  layout->addWidget(count_);
  // Either control changing emits filterChanged, and the page then recomputes the hidden bits from
  // shows().
  connect(kind_, &QComboBox::currentIndexChanged, this, &ResultsFilterBar::filterChanged);
  connect(damaged_, &QCheckBox::toggled, this, &ResultsFilterBar::filterChanged);
}

int ResultsFilterBar::kindChoice() const { return kind_->currentIndex(); }

void ResultsFilterBar::setKindChoice(int choice) {
  // Any value outside kAll..kSound is ignored and the current choice stays.
  if (choice >= kAll && choice <= kSound) kind_->setCurrentIndex(choice);
}

bool ResultsFilterBar::showsDamaged() const { return damaged_->isChecked(); }
void ResultsFilterBar::setShowsDamaged(bool show) { damaged_->setChecked(show); }

bool ResultsFilterBar::shows(const ResultInfo &info) const {
  // Damage is tested before kind, so with the box unchecked a damaged photo stays hidden even
  // under "Photos".
  if (!showsDamaged() && info.isDamaged()) return false;
  switch (kindChoice()) {
    case kPhotos: return info.kind == ResultKind::Photo;
    case kMovies: return info.kind == ResultKind::Movie;
    case kSound: return info.kind == ResultKind::Sound;
    default: return true;
  }
}

QBitArray ResultsFilterBar::hiddenBits(const std::vector<ResultInfo> &infos) const {
  // The array has one bit per info, all clear at first; bit i stands for infos[i], and a set bit
  // means hidden.
  QBitArray hidden(int(infos.size()));
  for (size_t i = 0; i < infos.size(); ++i)
    if (!shows(infos[i])) hidden.setBit(int(i));
  return hidden;
}

void ResultsFilterBar::setCounts(int shown, int total) {
  const QLocale locale;
  // Equal counts mean nothing is hidden: 123 of 123 reads "123 items", and 4 of 123 reads "4 of
  // 123 items"; the numbers use the locale's digit grouping.
  if (shown == total)
    count_->setText(total == 1 ? tr("1 item") : tr("%1 items").arg(locale.toString(total)));
  else
    count_->setText(tr("%1 of %2 items").arg(locale.toString(shown), locale.toString(total)));
}

QString ResultsFilterBar::countText() const { return count_->text(); }
