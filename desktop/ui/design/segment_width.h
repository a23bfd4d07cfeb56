#pragma once

#include <QFont>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

namespace app::ui {

// The control sizes of a segmented picker, numbered as in the width cache
// keys.
enum class ControlSize { Regular = 0, Small = 1, Mini = 2, Large = 3 };

// The font of a segment label at a control size.
QFont segment_font(ControlSize size);
// Every numeric character replaced by "8": titles that differ only in
// their digits (counts, percentages, times) measure the same.
QString normalise_segment_title(const QString& title);
// The width of a one-segment control holding `title` (already normalised)
// at `size`: label, padding and borders. Memoised for the process under
// "<size>|<title>"; a miss is counted in `segment_measurements()`.
qreal single_segment_width(const QString& title, ControlSize size);
// The widest of the titles' one-segment widths, rounded up to a whole
// point; 0 for no titles.
qreal widest_segment_width(const QStringList& normalised_titles, ControlSize size);
// How many titles were measured afresh (cache misses) in this process.
int segment_measurements();

// One picker's measurement: the common segment width of its titles at its
// control size, remembered for the last (normalised titles, size) pair, so
// a re-render with the same titles measures nothing.
class SegmentWidths : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(VeskSegmentWidths)
  Q_PROPERTY(QStringList titles READ titles WRITE setTitles NOTIFY titlesChanged)
  Q_PROPERTY(int controlSize READ controlSize WRITE setControlSize NOTIFY controlSizeChanged)
  Q_PROPERTY(qreal segmentWidth READ segmentWidth NOTIFY segmentWidthChanged)
  Q_PROPERTY(qreal fontPixelSize READ fontPixelSize NOTIFY controlSizeChanged)
  Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)

 public:
  using QObject::QObject;

  QStringList titles() const { return titles_; }
  void setTitles(const QStringList& titles);
  int controlSize() const { return static_cast<int>(size_); }
  void setControlSize(int size);
  qreal segmentWidth() const { return width_; }
  qreal fontPixelSize() const { return segment_font(size_).pixelSize(); }
  QString fontFamily() const { return segment_font(size_).family(); }

  Q_INVOKABLE static int measurements() { return segment_measurements(); }

 signals:
  void titlesChanged();
  void controlSizeChanged();
  void segmentWidthChanged();

 private:
  void remeasure();

  QStringList titles_;
  ControlSize size_ = ControlSize::Regular;
  bool measured_ = false;
  QStringList measured_titles_;
  ControlSize measured_size_ = ControlSize::Regular;
  qreal width_ = 0;
};

}  // namespace app::ui
